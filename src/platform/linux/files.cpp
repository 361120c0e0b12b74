#include "platform/files.h"

#include "platform/linux/write_all.h"

#include "platform/temporary_names.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

namespace brisvane::platform {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must come right after the failed call. Where cleanup runs in between, the
// callers save errno and put it back first.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

fs::path temporary_beside(const fs::path& target) {
  return target.parent_path() / (target.filename().string() + next_temporary_suffix());
}

// The file a chain of symbolic links ends at, followed only while every
// link of it and that file belong to the user the process runs as (the
// kernel's protected_symlinks rule, and stricter: root follows no other
// user's link either); otherwise `requested` itself, so that the link is
// replaced by the file rather than written through. A link of another
// user, one to another user's file, or one that ends nowhere would have
// this process write where nobody meant it to. A relative link is read from
// the link's own folder.
fs::path final_target(const fs::path& requested) {
  const uid_t user = ::geteuid();
  fs::path path = requested;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      return requested;  // no file yet, or a link that ends nowhere
    }
    if (!S_ISLNK(info.st_mode)) {
      return hops == 0 || info.st_uid == user ? path : requested;
    }
    if (info.st_uid != user) {
      return requested;
    }
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) {
      return requested;
    }
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  errno = ELOOP;
  fail("слишком много символических ссылок:", requested);
}

void write_all(int fd, std::string_view contents, const fs::path& path) {
  if (!linux_files::write_all(fd, contents)) {
    fail("не удалось записать", path);
  }
}

}  // namespace

// Symbolic links are resolved first, because rename() would otherwise replace the link itself and
// leave the file it points to unchanged.
void replace_file(const fs::path& requested, std::string_view contents, FileAccess access) {
  const fs::path target = final_target(requested);
  const auto temporary = temporary_beside(target);
  const mode_t mode = access == FileAccess::PrivateExecutable ? 0700 : 0600;
  // O_EXCL makes the call fail if the name exists, even as a link, instead of writing into it.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    fail("не удалось создать", temporary);
  }
  try {
    // The mode of open() is narrowed by the umask; the file must end up
    // exactly as asked whatever the umask is.
    if (::fchmod(fd, mode) != 0) {
      fail("не удалось задать права", temporary);
    }
    write_all(fd, contents, temporary);
    // Has to come before the rename: after a crash the target's name could otherwise lead to
    // contents that never reached the disk.
    if (::fsync(fd) != 0) {
      fail("не удалось сохранить", temporary);
    }
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  // close() can still report a write error, so the target is left untouched when it fails.
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    fail("не удалось сохранить", temporary);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    fail("не удалось заменить", target);
  }
}

// The caller owns the file and has to delete it; only a failed write removes it here.
fs::path write_unique_file(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                           std::string_view contents) {
  // mkostemps replaces the six X in this string, so the path is built from it afterwards. The
  // suffix length tells where they are: with ".json" they end 5 characters before the end.
  std::string name = (dir / std::string(prefix)).string() + "XXXXXX" + std::string(suffix);
  // mkstemps makes the file with mode 0600 and O_EXCL, so no other file is
  // ever opened in its place.
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    fail("не удалось создать временный файл в", dir);
  }
  fs::path path(name);
  try {
    write_all(fd, contents, path);
  } catch (...) {
    ::close(fd);
    ::unlink(name.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(name.c_str());
    errno = saved;
    fail("не удалось сохранить", path);
  }
  return path;
}

namespace {

// A folder we may keep secrets in: a real folder (no link), ours, and
// closed to everyone else.
bool is_private_folder(const fs::path& dir) {
  struct stat info {};
  // lstat looks at a link itself, so a link to a good folder is refused. Mode 0750 fails because
  // 0750 & 077 leaves 050.
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

}  // namespace

fs::path private_temp_directory() {
  // An unset or relative value is passed over, and a folder that fails the check leads to the
  // fallback below instead of an error.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    fs::path dir(runtime);
    if (is_private_folder(dir)) {
      return dir;
    }
  }
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    throw std::system_error(ec, "нет временной папки");
  }
  // The user id keeps users of a shared temporary folder apart, as in "brisvane-1000".
  fs::path dir = base / ("brisvane-" + std::to_string(::geteuid()));
  // An existing folder is accepted for now; the check that follows decides for old and new ones
  // alike.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("не удалось создать папку", dir);
  }
  if (!is_private_folder(dir)) {
    // Someone else's, a link, or open to others: never write secrets there.
    errno = EACCES;
    fail("временная папка не принадлежит только пользователю:", dir);
  }
  return dir;
}

std::string read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("не удалось открыть", path);
  }
  std::string bytes;
  struct stat info {};
  // The size is only a hint for the reservation. Reading goes on until read() returns 0, so a file
  // that reports size 0 or grows meanwhile is read too.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int saved = errno;
      ::close(fd);
      errno = saved;
      fail("не удалось прочитать", path);
    }
    if (n == 0) {
      break;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void append_to_file(const fs::path& path, std::string_view bytes) {
  // O_APPEND puts each write at the current end of the file. The mode counts only when the file is
  // created; an existing one keeps its own.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail("не удалось открыть", path);
  }
  try {
    write_all(fd, bytes, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    return;
  }
  // Parents are made first. The recursion stops at a folder that exists, or at the root, whose
  // parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    create_private_directories(dir.parent_path());
  }
  // EEXIST may mean that another process was quicker or that a file has this name; the next check
  // tells them apart.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("не удалось создать папку", dir);
  }
  if (!fs::is_directory(dir, ec)) {
    errno = ENOTDIR;
    fail("не папка:", dir);
  }
}

void make_private_directory(const fs::path& dir) {
  create_private_directories(dir);
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    fail("нет папки", dir);
  }
  // Narrow a folder of ours that an earlier version, or the umask, left open.
  if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
    // Only the owner's bits are kept: 0755 becomes 0700 and 0550 becomes 0500.
    if (::chmod(dir.c_str(), info.st_mode & 0700) != 0) {
      fail("не удалось задать права папки", dir);
    }
  }
}

int sweep_stale_temporaries(const fs::path& dir) noexcept {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<ProcessId> writer = temporary_file_writer(it->path().filename().string());
    // Above pid_t's range no process runs, nor may kill() be asked of one.
    if (!writer || *writer > static_cast<ProcessId>(std::numeric_limits<pid_t>::max())) {
      continue;
    }
    const auto pid = static_cast<pid_t>(*writer);
    const bool writer_alive = pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
    std::error_code ignored;
    if (!writer_alive && it->is_regular_file(ignored) && fs::remove(it->path(), ignored)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace brisvane::platform
