#pragma once
// Inside the Linux platform layer, and for its tests: elevation through a
// launcher of the caller's choice that keeps pkexec's command line
// ("LAUNCHER PROGRAM ARGS...") and its exit codes (126: the user refused,
// 127: the rights could not be asked for).

#include "platform/elevation.h"

#include <filesystem>
#include <memory>

namespace brisvane::platform {

inline constexpr const char* PKEXEC_PATH = "/usr/bin/pkexec";

[[nodiscard]] std::unique_ptr<Elevation> launcher_elevation(std::filesystem::path launcher);

}  // namespace brisvane::platform
