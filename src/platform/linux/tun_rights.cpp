// TUN's rights on Linux: the engine's copy with the file capability
// cap_net_admin, read and written through the "security.capability"
// extended attribute (the kernel's vfs_cap_data), with no helper program.

#include "platform/tun_rights.h"

#include "platform/linux/write_all.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace brisvane::platform {

namespace fs = std::filesystem;

namespace {

// The attribute the kernel keeps file capabilities in (linux/xattr.h's XATTR_NAME_CAPS).
constexpr const char* CAPABILITY_ATTRIBUTE = "security.capability";
constexpr std::uint32_t NET_ADMIN_BIT = std::uint32_t{1} << CAP_NET_ADMIN;

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

bool writable_by_others(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether the attribute's bytes grant cap_net_admin, permitted and effective.
// Revision 3 (a namespace's) counts only for the initial namespace's root.
bool grants_net_admin(const unsigned char* bytes, std::size_t size) {
  if (size < sizeof(std::uint32_t)) {
    return false;
  }
  vfs_ns_cap_data data{};
  std::memcpy(&data, bytes, std::min(size, sizeof data));
  const std::uint32_t magic = le32toh(data.magic_etc);
  const std::uint32_t revision = magic & VFS_CAP_REVISION_MASK;
  const bool sized = (revision == VFS_CAP_REVISION_1 && size == XATTR_CAPS_SZ_1) ||
                     (revision == VFS_CAP_REVISION_2 && size == XATTR_CAPS_SZ_2) ||
                     (revision == VFS_CAP_REVISION_3 && size == XATTR_CAPS_SZ_3 && le32toh(data.rootid) == 0);
  return sized && (magic & VFS_CAP_FLAGS_EFFECTIVE) != 0 && (le32toh(data.data[0].permitted) & NET_ADMIN_BIT) != 0;
}

bool has_net_admin(const fs::path& file) {
  unsigned char bytes[XATTR_CAPS_SZ_3 + 1];
  const ssize_t size = ::lgetxattr(file.c_str(), CAPABILITY_ATTRIBUTE, bytes, sizeof bytes);
  if (size < 0) {
    if (errno == ENODATA || errno == ENOTSUP || errno == ERANGE) {
      return false;
    }
    fail("не прочитать права файла", file);
  }
  return grants_net_admin(bytes, static_cast<std::size_t>(size));
}

// Makes the missing folders of `dir` (root's, 0755, whatever the umask) and
// opens `dir` itself, which must be a folder and no link.
int open_folder(const fs::path& dir) {
  fs::path made;
  for (const fs::path& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0755) == 0) {
      if (::chmod(made.c_str(), 0755) != 0) {
        fail("не изменить права папки", made);
      }
    } else if (errno != EEXIST) {
      fail("не создать папку", made);
    }
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fail("не открыть папку", dir);
  }
  return fd;
}

void write_all(int fd, std::string_view contents, const fs::path& path) {
  if (!linux_files::write_all(fd, contents)) {
    fail("не записать", path);
  }
}

}  // namespace

TunRights tun_rights() {
  return TunRights::CapableEngine;
}

std::optional<CapableFileFacts> capable_file_facts(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    fail("не прочитать", file);
  }
  CapableFileFacts facts;
  facts.regular = S_ISREG(st.st_mode);
  facts.root_owned = st.st_uid == 0;
  facts.others_may_write = writable_by_others(st);
  // Whoever may rename an entry of a folder above could put another file in
  // the copy's place; in a sticky folder only the entry's owner may.
  const fs::path folder = fs::canonical(file.parent_path().empty() ? fs::path(".") : file.parent_path());
  for (fs::path at = folder;; at = at.parent_path()) {
    struct stat above {};
    if (::lstat(at.c_str(), &above) != 0) {
      fail("не прочитать", at);
    }
    facts.root_owned = facts.root_owned && above.st_uid == 0;
    facts.others_may_write = facts.others_may_write || (writable_by_others(above) && (above.st_mode & S_ISVTX) == 0);
    if (at == at.parent_path()) {
      break;
    }
  }
  facts.net_admin = facts.regular && has_net_admin(file);
  return facts;
}

void install_capable_file(const fs::path& file, std::string_view contents) {
  const Descriptor dir(open_folder(file.parent_path()));
  if (::fchown(dir.get(), 0, 0) != 0 || ::fchmod(dir.get(), 0755) != 0) {
    fail("не отдать root папку", file.parent_path());
  }
  const std::string name = file.filename().string();
  const std::string temporary = "." + name + ".tmp-" + std::to_string(::getpid());
  const fs::path shown = file.parent_path() / temporary;
  ::unlinkat(dir.get(), temporary.c_str(), 0);  // a killed installer's leftover
  const int raw = ::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (raw < 0) {
    fail("не создать", shown);
  }
  try {
    const Descriptor out(raw);
    write_all(out.get(), contents, shown);
    // The owner first: changing it clears the capability.
    if (::fchown(out.get(), 0, 0) != 0 || ::fchmod(out.get(), 0755) != 0) {
      fail("не отдать root", shown);
    }
    vfs_cap_data data{};
    data.magic_etc = htole32(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE);
    data.data[0].permitted = htole32(NET_ADMIN_BIT);
    if (::fsetxattr(out.get(), CAPABILITY_ATTRIBUTE, &data, XATTR_CAPS_SZ_2, 0) != 0) {
      fail("не дать право cap_net_admin", shown);
    }
    if (::fsync(out.get()) != 0) {
      fail("не записать", shown);
    }
    if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
      fail("не переименовать в", file);
    }
  } catch (...) {
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    throw;
  }
  ::fsync(dir.get());
}

}  // namespace brisvane::platform
