#pragma once
// Inside the Linux platform layer, and for its tests: GNOME's proxy settings
// over a schema folder of the caller's choice.

#include "platform/system_proxy.h"

#include <filesystem>
#include <memory>

namespace brisvane::platform {

// GNOME's proxy settings with the schemas compiled in `schema_dir` (a
// gschemas.compiled) instead of the system's, stored through the default
// GSettings backend. A folder without the schemas gives settings that are
// not settable.
[[nodiscard]] std::unique_ptr<ProxySettings> gnome_proxy_settings(const std::filesystem::path& schema_dir);

}  // namespace brisvane::platform
