#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brisvane::platform {

namespace fs = std::filesystem;

namespace {

RegularFileRead failed(int code) {
  RegularFileRead result;
  result.status =
      code == ENOENT || code == ENOTDIR ? RegularFileRead::Status::Missing : RegularFileRead::Status::Failed;
  result.error = std::error_code(code, std::generic_category());
  return result;
}

RegularFileRead with(RegularFileRead::Status status) {
  RegularFileRead result;
  result.status = status;
  return result;
}

}  // namespace

RegularFileRead read_regular_file(const fs::path& path, std::size_t limit) {
  // Looked at before it is opened, so that no device is opened at all; the
  // open does not wait (a FIFO put in its place meanwhile) and is looked at
  // again.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return failed(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return with(RegularFileRead::Status::NotRegular);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return failed(errno);
  }
  RegularFileRead result;
  if (::fstat(fd, &info) != 0) {
    result = failed(errno);
  } else if (!S_ISREG(info.st_mode)) {
    result = with(RegularFileRead::Status::NotRegular);
  } else if (static_cast<unsigned long long>(info.st_size) > limit) {
    result = with(RegularFileRead::Status::TooLarge);
  } else {
    result.status = RegularFileRead::Status::Read;
    char chunk[65536];
    // One byte beyond the limit tells a file that grew meanwhile.
    while (result.status == RegularFileRead::Status::Read) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        result = failed(errno);
      } else if (n == 0) {
        break;
      } else if (result.bytes.size() + static_cast<std::size_t>(n) > limit) {
        result = with(RegularFileRead::Status::TooLarge);
      } else {
        result.bytes.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace brisvane::platform
