#pragma once
// Whole-file reads and atomic whole-file writes for the stores.

#include "core/failure.h"
#include "platform/files.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::files {

using platform::FileAccess;

// The file's bytes; no value when it does not exist or cannot be read: the
// loaders read a store that is not there and one they cannot read alike,
// as their defaults.
[[nodiscard]] std::optional<std::string> read_file(const std::filesystem::path& path);

// The file's bytes; no value when there is no file; a Failure (FileError,
// the message the OS's words) when a file, or something in its place,
// exists but cannot be read.
[[nodiscard]] Outcome<std::optional<std::string>> read_file_checked(const std::filesystem::path& path);

// Creates the missing parent folders (readable by the user only), then
// replaces the file atomically, readable by the user only. Throws FileError.
void write_file(const std::filesystem::path& path, std::string_view contents,
                FileAccess access = FileAccess::Private);

}  // namespace brisvane::files
