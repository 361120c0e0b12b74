#pragma once
// The engine's three stages of accepting a configuration:
//  - decoding (config_decode.h), the errors named "decode config at FILE: ...";
//  - construction of every part (what `check` runs besides decoding), errors
//    such as "initialize outbound[3]: unsupported flow: x";
//  - start-up, which only `run` reaches: cross references between the parts
//    (the route's final outbound, group members, detours).

#include "config_decode.h"

#include <filesystem>
#include <optional>
#include <string>

namespace brisvane::lab {

struct Checked {
  Json options;                      // normalised (config_decode.h); meaningful only without error
  std::optional<std::string> error;  // the engine's whole message
};

// Reads, decodes and constructs: the whole of `check -c path`.
[[nodiscard]] Checked check_config_file(const std::filesystem::path& path);
[[nodiscard]] Checked check_config_text(std::string_view text, const std::string& shown_path);

// The start-up checks on options that passed check_config_*.
[[nodiscard]] std::optional<std::string> start_error(const Json& options);

}  // namespace brisvane::lab
