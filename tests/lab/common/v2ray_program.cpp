#include "v2ray_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brisvane::lab {

namespace {

bool raises_privileges(const std::filesystem::path& file, const struct stat& info) {
  return (info.st_mode & (S_ISUID | S_ISGID)) != 0 || ::getxattr(file.c_str(), "security.capability", nullptr, 0) > 0;
}

std::string failed(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A folder of ours that nobody else can write to; empty, or why not.
std::string own_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return failed("cannot create " + folder.string());
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return failed("cannot read " + folder.string());
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return folder.string() + " is not a folder of this user's alone";
  }
  return {};
}

// Copies `from` to a new file beside `to` and renames it there, so that
// another process never executes a half-written copy.
std::string copy_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return failed("cannot read " + from.string());
  }
  std::string temporary = to.string() + ".XXXXXX";
  const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return failed("cannot create a file in " + to.parent_path().string());
  }
  std::string problem;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      problem = failed("cannot read " + from.string());
      break;
    }
    if (n == 0) {
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const ssize_t written = ::write(out, buffer + at, static_cast<std::size_t>(n - at));
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written < 0) {
        problem = failed("cannot write " + temporary);
        break;
      }
      at += written;
    }
    if (!problem.empty()) {
      break;
    }
  }
  ::close(in);
  if (problem.empty() && ::fchmod(out, 0700) != 0) {
    problem = failed("cannot make " + temporary + " executable");
  }
  if (::close(out) != 0 && problem.empty()) {
    problem = failed("cannot write " + temporary);
  }
  if (problem.empty() && ::rename(temporary.c_str(), to.c_str()) != 0) {
    problem = failed("cannot rename " + temporary);
  }
  if (!problem.empty()) {
    ::unlink(temporary.c_str());
  }
  return problem;
}

}  // namespace

V2rayProgram runnable_v2ray(const std::filesystem::path& installed) {
  struct stat source {};
  if (::stat(installed.c_str(), &source) != 0 || !raises_privileges(installed, source)) {
    return {installed, {}};
  }
  auto as_installed = [&installed](const std::string& why) {
    return V2rayProgram{installed, why + "; running " + installed.string() + " as it is"};
  };
  // A fixed place rather than TMPDIR: callers give each run a TMPDIR of its
  // own, and one copy serves them all.
  const std::filesystem::path folder = "/tmp/brisvane-lab-v2ray-" + std::to_string(::geteuid());
  if (std::string problem = own_folder(folder); !problem.empty()) {
    return as_installed(problem);
  }
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) == 0 && (volume.f_flag & ST_NOEXEC) != 0) {
    return as_installed(folder.string() + " is on a volume mounted noexec");
  }
  // One folder per installed file, so that an upgraded v2ray gets a copy of its own.
  const std::filesystem::path version =
      folder /
      (std::to_string(source.st_dev) + "-" + std::to_string(source.st_ino) + "-" + std::to_string(source.st_size) +
       "-" + std::to_string(source.st_mtim.tv_sec) + "." + std::to_string(source.st_mtim.tv_nsec));
  if (::mkdir(version.c_str(), 0700) != 0 && errno != EEXIST) {
    return as_installed(failed("cannot create " + version.string()));
  }
  // The name stays v2ray: that is how people and tests find the process.
  const std::filesystem::path copy = version / "v2ray";
  struct stat made {};
  if (::stat(copy.c_str(), &made) == 0 && S_ISREG(made.st_mode) && made.st_size == source.st_size &&
      !raises_privileges(copy, made)) {
    return {copy, {}};
  }
  if (std::string problem = copy_into_place(installed, copy); !problem.empty()) {
    return as_installed(problem);
  }
  return {copy, {}};
}

}  // namespace brisvane::lab
