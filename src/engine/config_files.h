#pragma once
// Engine configurations as files. Configurations hold node credentials, so
// every file is readable by the user only and temporary ones never outlive
// their use on any path the process survives.
//
// The text is UTF-8 with every non-ASCII character escaped as \uXXXX, so
// the engine reads the same bytes whatever the system's code page.

#include "core/json.h"

#include <filesystem>
#include <string>

namespace brisvane::engine {

inline constexpr JsonStyle CONFIG_COMPACT{.indent = -1, .escape_non_ascii = true};
inline constexpr JsonStyle CONFIG_INDENTED{.indent = 2, .escape_non_ascii = true};

// The working engine's file: indented by two, lines ending in CR LF, no
// line break after the last line.
[[nodiscard]] std::string working_config_text(const Json& config);

// Writes the working configuration to `path` (its folders created first),
// replacing the file atomically. Throws FileError.
void write_working_config(const Json& config, const std::filesystem::path& path);

// A configuration in a new, uniquely named ".json" file on one line, in a
// temporary folder of the user's own (platform::private_temp_directory);
// removed when the object goes. The first one a process makes also removes
// those that killed runs left behind.
// Removes from `folder` the temporary configurations ("brisvane-engine-<pid>-…")
// of runs that no longer run. Never throws.
void remove_killed_runs_configs(const std::filesystem::path& folder) noexcept;

class TemporaryConfig {
 public:
  // Throws FileError when the file cannot be written.
  explicit TemporaryConfig(const Json& config);
  ~TemporaryConfig();
  TemporaryConfig(const TemporaryConfig&) = delete;
  TemporaryConfig& operator=(const TemporaryConfig&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Removes the file now; a file already gone is no error.
  void remove() noexcept;

 private:
  std::filesystem::path path_;
};

}  // namespace brisvane::engine
