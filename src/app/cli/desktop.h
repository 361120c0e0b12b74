#pragma once
// What the connection commands need of the desktop, handed in by the
// executable's composition root: the system proxy (over the desktop's own
// settings), whether this process has administrator rights, and the way to
// the rights for the small part of `setup --tun` that needs them. Tests and
// the lab hand in settings that are not the desktop's, and a stand-in for
// the system's prompt.

#include "engine/connector.h"
#include "engine/sysproxy.h"
#include "platform/elevation.h"
#include "supervision/health_watch.h"

#include <filesystem>
#include <string>
#include <vector>

namespace brisvane::cli {

struct Desktop {
  sysproxy::SystemProxy& system_proxy;
  connector::IsAdmin is_admin;
  // The system's prompt for the rights; none: `setup --tun` cannot ask.
  platform::Elevation* elevation = nullptr;
  // How this program is started again with the rights: its file, and the
  // arguments that come before a command (the lab's world).
  std::filesystem::path program{};
  std::vector<std::string> program_args{};
  // Between two checks of `watch`; the lab shortens it so that a failover
  // is seen in seconds.
  supervision::Seconds watch_interval = supervision::WATCH_INTERVAL;
};

}  // namespace brisvane::cli
