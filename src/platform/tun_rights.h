#pragma once
// How TUN mode gets its rights on this system, and on Linux the file that
// holds them: a copy of the engine owned by root, in folders only root may
// write, carrying the file capability cap_net_admin (permitted and
// effective), which the kernel grants to whoever runs it. So the engine runs
// as the user with just that right, and the application never runs as root.
//
// Windows: the application itself runs elevated (elevation.h); there is no
// such file, and the functions for it fail with errc::not_supported.
//
// Failures throw std::system_error with the OS's code.
//
// Threads: any.

#include <filesystem>
#include <optional>
#include <string_view>

namespace brisvane::platform {

enum class TunRights {
  ElevatedApplication,  // Windows: the application runs with administrator rights
  CapableEngine,        // Linux: the engine runs from a copy that carries cap_net_admin
};
[[nodiscard]] TunRights tun_rights();

// What the check of a capable file rests on.
struct CapableFileFacts {
  bool regular = false;           // a regular file; a symbolic link is not followed
  bool root_owned = false;        // the file and every folder above it belong to root
  bool others_may_write = false;  // group or others may write the file, or a folder above it that is not sticky
  bool net_admin = false;         // its file capabilities hold cap_net_admin, permitted and effective
};

// No value when nothing is at `file`. The folders above it are read through
// their real paths, links resolved.
[[nodiscard]] std::optional<CapableFileFacts> capable_file_facts(const std::filesystem::path& file);

// Writes `contents` as `file` with root's rights: a new file beside it
// (owned by root, mode 0755, the capability set last, since a change of
// owner clears it) renamed over it, so that `file` is the old copy or the
// whole new one. Missing folders are made root's with mode 0755, and the
// file's own folder is narrowed to that. Needs root (CAP_CHOWN, CAP_SETFCAP).
void install_capable_file(const std::filesystem::path& file, std::string_view contents);

}  // namespace brisvane::platform
