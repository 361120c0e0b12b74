#include "platform/files.h"

#include "platform/temporary_names.h"
#include "platform/windows/security.h"
#include "platform/windows/win32.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::platform {

namespace fs = std::filesystem;
using win32::fail;
using win32::Handle;
using win32::ObjectKind;

namespace {

fs::path temporary_beside(const fs::path& target) {
  return target.parent_path() / (target.filename().native() + win32::widen(next_temporary_suffix()));
}

// The file a symbolic link ends at, followed only where the link and that
// file belong to the user the process runs as; otherwise the path itself,
// so that the link is replaced by the file rather than written through. A
// link of another user, one to another user's file, or one that ends
// nowhere would have this process write where nobody meant it to. The
// system resolves the whole chain when the link is opened.
fs::path final_target(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const Handle link_itself(::CreateFileW(path.c_str(), READ_CONTROL, SHARE_ALL, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!link_itself || !win32::owned_by_user(link_itself.get())) {
    return path;
  }
  const Handle link(::CreateFileW(path.c_str(), READ_CONTROL, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!link || !win32::owned_by_user(link.get())) {
    return path;
  }
  std::wstring resolved(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(link.get(), resolved.data(), static_cast<DWORD>(resolved.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      fail("не удалось прочитать ссылку", path);
    }
    if (length < resolved.size()) {
      resolved.resize(length);
      return resolved;
    }
    resolved.resize(length + 1);
  }
}

void write_all(HANDLE file, std::string_view contents, const fs::path& path) {
  while (!contents.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1U << 30));
    DWORD written = 0;
    if (!::WriteFile(file, contents.data(), chunk, &written, nullptr)) {
      fail("не удалось записать", path);
    }
    contents.remove_prefix(written);
  }
}

// Another program (an antivirus scanner, the search indexer, a reader that
// opened the file without FILE_SHARE_DELETE) may hold the target for a
// moment; the replacement is tried again for up to about two seconds
// before it fails.
bool is_transient(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}
// A target that a reader holds open, sharing delete (as our own readers
// and most programs do), cannot be renamed over by MoveFileExW; the POSIX
// form of rename (Windows 10 1809 and later, NTFS) can: the reader keeps
// the old file, the name goes to the new one.
// FileRenameInfoEx, which mingw-w64's headers declare only for a
// _WIN32_WINNT beyond any real value.
constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

bool posix_replace(const fs::path& temporary, const fs::path& target) {
  const Handle file(::CreateFileW(temporary.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return false;
  }
  const std::wstring& name = target.native();
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), name.data(), name.size() * sizeof(wchar_t));
  return ::SetFileInformationByHandle(file.get(), FILE_RENAME_INFO_EX, info, static_cast<DWORD>(buffer.size())) != 0;
}

// Our own reads and replacements take turns: a file this process holds open
// for reading cannot be renamed over where the POSIX form is missing (FAT,
// network shares, wine), and a tight loop of loads could then starve a
// save for its whole retry budget. Reads share the lock; each rename
// attempt takes it alone, so a save waits only for the reads in flight.
std::shared_mutex& open_and_rename_turns() {
  static std::shared_mutex turns;
  return turns;
}

constexpr int REPLACE_ATTEMPTS = 40;
constexpr auto REPLACE_PAUSE = std::chrono::milliseconds(50);
constexpr auto READ_PAUSE = std::chrono::milliseconds(5);

}  // namespace

void replace_file(const fs::path& requested, std::string_view contents, FileAccess /*access*/) {
  // Windows runs a file by its name, not by a permission bit: both kinds of
  // access are the same owner-only DACL.
  const fs::path target = final_target(requested);
  const fs::path temporary = temporary_beside(target);
  {
    Handle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, win32::private_attributes(ObjectKind::File),
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      fail("не удалось создать", temporary);
    }
    try {
      write_all(file.get(), contents, temporary);
      if (!::FlushFileBuffers(file.get())) {
        fail("не удалось сохранить", temporary);
      }
    } catch (...) {
      file.reset();
      ::DeleteFileW(temporary.c_str());
      throw;
    }
    if (!::CloseHandle(file.release())) {
      const DWORD code = ::GetLastError();
      ::DeleteFileW(temporary.c_str());
      fail("не удалось сохранить", temporary, code);
    }
  }
  for (int attempt = 1;; ++attempt) {
    DWORD code = 0;
    {
      const std::unique_lock turn(open_and_rename_turns());
      if (::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return;
      }
      code = ::GetLastError();
      if (code == ERROR_ACCESS_DENIED && posix_replace(temporary, target)) {
        return;
      }
    }
    if (!is_transient(code) || attempt == REPLACE_ATTEMPTS) {
      ::DeleteFileW(temporary.c_str());
      fail("не удалось заменить", target, code);
    }
    std::this_thread::sleep_for(REPLACE_PAUSE);
  }
}

std::string read_whole_file(const fs::path& path) {
  const std::shared_lock turn(open_and_rename_turns());
  Handle file;
  for (int attempt = 1;; ++attempt) {
    file.reset(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      break;
    }
    // Refused for a moment while a replacement renames the file into place.
    const DWORD code = ::GetLastError();
    if (!is_transient(code) || attempt == REPLACE_ATTEMPTS) {
      fail("не удалось открыть", path, code);
    }
    std::this_thread::sleep_for(READ_PAUSE);
  }
  std::string bytes;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
      fail("не удалось прочитать", path);
    }
    if (got == 0) {
      break;
    }
    bytes.append(chunk, got);
  }
  return bytes;
}

void append_to_file(const fs::path& path, std::string_view bytes) {
  // FILE_APPEND_DATA alone: every write lands at the end, even with other
  // writers. Others may read, write, rename or delete meanwhile (the log
  // rotates while a report reads it).
  const Handle file(::CreateFileW(
      path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      win32::private_attributes(ObjectKind::File), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    fail("не удалось открыть", path);
  }
  write_all(file.get(), bytes, path);
}

fs::path write_unique_file(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                           std::string_view contents) {
  static std::atomic<unsigned> counter{0};
  // CREATE_NEW: a name already taken (by anyone) is never opened; the next
  // one is tried.
  for (int attempt = 0;; ++attempt) {
    const unsigned long long unique =
        (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^ ::GetTickCount64() ^ counter.fetch_add(1);
    const fs::path path = dir / (win32::widen(prefix) + std::to_wstring(unique % 1000000007ULL) + win32::widen(suffix));
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, win32::private_attributes(ObjectKind::File), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      if (::GetLastError() == ERROR_FILE_EXISTS && attempt < 100) {
        continue;
      }
      fail("не удалось создать временный файл в", dir);
    }
    try {
      write_all(file.get(), contents, path);
    } catch (...) {
      file.reset();
      ::DeleteFileW(path.c_str());
      throw;
    }
    if (!::CloseHandle(file.release())) {
      const DWORD code = ::GetLastError();
      ::DeleteFileW(path.c_str());
      fail("не удалось сохранить", path, code);
    }
    return path;
  }
}

fs::path private_temp_directory() {
  // %TEMP% is the user's own already (under %LOCALAPPDATA%); the folder in
  // it is made owner-only all the same, and refused when it is a link or
  // someone else's.
  wchar_t base[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) {
    throw std::system_error(win32::last_error(), "нет временной папки");
  }
  const fs::path dir = fs::path(std::wstring(base, length)) / L"brisvane";
  if (!::CreateDirectoryW(dir.c_str(), win32::private_attributes(ObjectKind::Folder)) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    fail("не удалось создать папку", dir);
  }
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !win32::owned_by_user(dir)) {
    fail("временная папка не принадлежит только пользователю:", dir, ERROR_ACCESS_DENIED);
  }
  if (!win32::is_private(dir)) {
    win32::make_private(dir, ObjectKind::Folder);
  }
  return dir;
}

void create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    return;
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    create_private_directories(dir.parent_path());
  }
  if (!::CreateDirectoryW(dir.c_str(), win32::private_attributes(ObjectKind::Folder)) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    fail("не удалось создать папку", dir);
  }
  if (!fs::is_directory(dir, ec)) {
    fail("не папка:", dir, ERROR_DIRECTORY);
  }
}

void make_private_directory(const fs::path& dir) {
  create_private_directories(dir);
  // Narrow a folder of ours that an earlier version, or inheritance from
  // the folder above, left open to others.
  if (!win32::is_private(dir) && win32::owned_by_user(dir)) {
    win32::make_private(dir, ObjectKind::Folder);
  }
}

int sweep_stale_temporaries(const fs::path& dir) noexcept {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<ProcessId> writer = temporary_file_writer(win32::narrow(it->path().filename().native()));
    if (!writer) {
      continue;
    }
    const DWORD pid = *writer;
    bool writer_alive = pid == ::GetCurrentProcessId();
    if (!writer_alive) {
      const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
      if (process) {
        DWORD code = 0;
        writer_alive = ::GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
      } else {
        // A process of another user cannot be opened, but it runs.
        writer_alive = ::GetLastError() == ERROR_ACCESS_DENIED;
      }
    }
    std::error_code ignored;
    if (!writer_alive && it->is_regular_file(ignored) && fs::remove(it->path(), ignored)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace brisvane::platform
