#pragma once
// The v2ray the lab runs. Debian's /usr/bin/v2ray carries the file capability
// cap_net_bind_service. For a caller that is no root, executing such a file
// raises the process's capabilities, and with that the kernel drops the
// parent-death signal set before exec (so v2ray outlives a killed parent) and
// refuses the parent a look at the child's descriptors in /proc/PID/fd (so
// the world cannot see which ports its v2ray holds). The death signal cannot
// be set again after exec. A copy of the file carries no capability, and the
// lab binds only ports above 1024, where v2ray needs none.

#include <filesystem>
#include <string>

namespace brisvane::lab {

struct V2rayProgram {
  std::filesystem::path path;  // what to execute
  // Set when `path` is a file that raises privileges because no copy could
  // be made: why, in English, for a warning.
  std::string problem;
};

// `installed` itself when it carries neither a file capability nor a set-id
// bit. Otherwise a plain copy, made once per user and installed file in
// /tmp/brisvane-lab-v2ray-UID/ (mode 0700, owned by the user) and reused by
// every later call, of any process of that user.
[[nodiscard]] V2rayProgram runnable_v2ray(const std::filesystem::path& installed);

}  // namespace brisvane::lab
