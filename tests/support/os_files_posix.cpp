/*
 * Checks files through their permission bits and makes links and FIFOs with POSIX calls; the three
 * privacy checks differ only in the exact mode they ask has_mode to find.
 */
#include "support/os_files.h"

#include <sys/stat.h>

#include <iomanip>
#include <sstream>

namespace brisvane::testing {

namespace fs = std::filesystem;

namespace {

::testing::AssertionResult has_mode(const fs::path& path, mode_t expected) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link is judged by its own mode and not by its
  // target's.
  if (::lstat(path.c_str(), &info) != 0) {
    return ::testing::AssertionFailure() << path << " does not exist";
  }
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a file with mode
  // 04600 does not pass for 0600.
  if ((info.st_mode & 07777) != expected) {
    std::ostringstream out;
    out << path << " has mode " << std::oct << std::setw(4) << std::setfill('0') << (info.st_mode & 07777) << ", not "
        << std::setw(4) << expected;
    return ::testing::AssertionFailure() << out.str();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

bool access_lists_are_kept() {
  return true;
}

::testing::AssertionResult is_private_file(const fs::path& path) {
  return has_mode(path, 0600);
}

::testing::AssertionResult is_private_executable(const fs::path& path) {
  return has_mode(path, 0700);
}

::testing::AssertionResult is_private_folder(const fs::path& path) {
  return has_mode(path, 0700);
}

void open_to_everyone(const fs::path& path) {
  fs::permissions(path, fs::perms::all);
}

bool make_symlink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  // The overload with an error code does not throw when the system refuses, which lets the refusal
  // come back as false.
  fs::create_symlink(target, link, ec);
  return !ec;
}

bool is_symlink(const fs::path& path) {
  return fs::is_symlink(path);
}

bool make_fifo(const fs::path& path) {
  return ::mkfifo(path.c_str(), 0600) == 0;
}

bool under_wine() {
  return false;
}

}  // namespace brisvane::testing
