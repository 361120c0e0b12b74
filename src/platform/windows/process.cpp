#include "platform/process.h"

#include "platform/windows/win32.h"

#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <ctime>

namespace brisvane::platform {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  // Allocated by the shell and released with CoTaskMemFree even after a failed call; the path
  // copies the text first.
  wchar_t* raw = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && raw != nullptr && *raw != L'\0') {
    folder = std::filesystem::path(raw);
  }
  ::CoTaskMemFree(raw);
  return folder;
}

std::optional<std::wstring> wide_variable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    // Zero stands for a missing variable as well as an empty one. Only the last error tells them
    // apart, hence the reset before the call.
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::wstring();
    }
    // On success the length leaves out the closing NUL; for a short buffer it is the size needed
    // with the NUL. A value of 255 characters gives 255 < 256 and fits; one of 256 gives 257, and
    // the next round returns 256.
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
}

}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
  const auto value = wide_variable(win32::widen(name).c_str());
  if (!value) {
    return std::nullopt;
  }
  return win32::narrow(*value);
}

std::filesystem::path home_directory() {
  if (auto profile = wide_variable(L"USERPROFILE"); profile && !profile->empty()) {
    return *profile;
  }
  if (auto folder = known_folder(FOLDERID_Profile)) {
    return *folder;
  }
  return L"C:\\";
}

std::filesystem::path user_data_directory() {
  // The folder %LOCALAPPDATA% normally names, asked of the shell, so that a
  // process started with a bare environment still finds it.
  if (auto folder = known_folder(FOLDERID_LocalAppData)) {
    return *folder;
  }
  return home_directory();
}

std::filesystem::path executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return {};
    }
    // A path that does not fit is cut and the buffer's size returned, so an equal length means
    // another try with twice the room: 260, 520, 1040.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::vector<std::string> command_line() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (arguments == nullptr) {
    return out;
  }
  for (int i = 0; i < count; ++i) {
    out.push_back(win32::narrow(arguments[i]));
  }
  ::LocalFree(arguments);
  return out;
}

std::vector<std::string> program_arguments(int /*argc*/, char** /*argv*/) {
  // argv is in the ANSI code page, which cannot hold every name; the wide
  // command line can.
  std::vector<std::string> all = command_line();
  if (!all.empty()) {
    all.erase(all.begin());
  }
  return all;
}

unsigned long current_process_id() {
  return ::GetCurrentProcessId();
}

std::tm local_time(std::time_t when) {
  std::tm out{};
  localtime_s(&out, &when);
  return out;
}

void let_oversized_writes_fail() {
  // Windows has no file-size limit of a process, nor a signal for one.
}

}  // namespace brisvane::platform
