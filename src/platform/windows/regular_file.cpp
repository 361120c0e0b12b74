#include "platform/files.h"

#include "platform/windows/win32.h"

#include <windows.h>

namespace brisvane::platform {

namespace fs = std::filesystem;
using win32::Handle;

namespace {

RegularFileRead failed(DWORD code) {
  RegularFileRead result;
  result.status = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? RegularFileRead::Status::Missing
                                                                               : RegularFileRead::Status::Failed;
  result.error = std::error_code(static_cast<int>(code), win32::error_category());
  return result;
}

RegularFileRead with(RegularFileRead::Status status) {
  RegularFileRead result;
  result.status = status;
  return result;
}

}  // namespace

RegularFileRead read_regular_file(const fs::path& path, std::size_t limit) {
  // A folder or a device name (NUL, CON, a pipe) is refused before it is
  // opened where its attributes tell; what the open gives is looked at again.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return failed(code);
    }
  } else if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return with(RegularFileRead::Status::NotRegular);
  }
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return failed(::GetLastError());
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return with(RegularFileRead::Status::NotRegular);
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) {
    return failed(::GetLastError());
  }
  if (static_cast<unsigned long long>(size.QuadPart) > limit) {
    return with(RegularFileRead::Status::TooLarge);
  }
  RegularFileRead result;
  result.status = RegularFileRead::Status::Read;
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
      return failed(::GetLastError());
    }
    if (got == 0) {
      return result;
    }
    // A file that grew meanwhile is as one that was too large.
    if (result.bytes.size() + got > limit) {
      return with(RegularFileRead::Status::TooLarge);
    }
    result.bytes.append(chunk, got);
  }
}

}  // namespace brisvane::platform
