#pragma once
// Administrator rights for TUN mode, which creates a network adapter and
// changes routes; the system-proxy mode needs none, so the rights are asked
// for only where TUN needs them.
//
// A relaunch starts a new copy of this application with the rights
// (platform/elevation.h: the UAC prompt, pkexec) and leaves this process
// running: the caller decides whether to quit. The controller quits at once,
// and the new copy waits for the old one's single-instance lock.
//
// That is Windows' way. On Linux TUN's rights are the engine's copy's alone
// (engine/tun_engine.h, TunRightsMissing): a relaunch there would run the
// application as root, so TUN never asks for one.
//
// Threads: any; relaunch_as_admin() blocks while the user answers.

#include "platform/elevation.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisvane::admin {

class Admin {
 public:
  // `elevation` must outlive this object. `executable` and `own_args` are
  // the running program and its arguments (without the program path), as the
  // composition root read them.
  Admin(platform::Elevation& elevation, std::filesystem::path executable, std::vector<std::string> own_args)
      : elevation_(elevation), executable_(std::move(executable)), own_args_(std::move(own_args)) {}

  // Whether this process has the rights; false when the question fails.
  [[nodiscard]] bool is_admin();

  // Starts the executable again with the rights and `args` (this process's
  // own arguments when none are given); true when the new copy runs. A
  // refused prompt, or any failure to start, answers false.
  [[nodiscard]] bool relaunch_as_admin(const std::optional<std::vector<std::string>>& args = std::nullopt);

 private:
  platform::Elevation& elevation_;
  std::filesystem::path executable_;
  std::vector<std::string> own_args_;
};

}  // namespace brisvane::admin
