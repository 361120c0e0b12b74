#pragma once
// Whole-file reads and atomic whole-file writes for the stores.

#include "platform/files.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::files {

using platform::FileAccess;

// The file's bytes; no value when it does not exist or cannot be read.
[[nodiscard]] std::optional<std::string> read_file(const std::filesystem::path& path);

// Creates the parent folders, then replaces the file atomically.
// Throws FileError.
void write_file(const std::filesystem::path& path, std::string_view contents, FileAccess access = FileAccess::Default);

}  // namespace brisvane::files
