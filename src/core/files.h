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

// What reading a file found: its bytes, no file at all, or a file (or
// something in its place) that exists but cannot be read.
struct ReadResult {
  enum class Status { Read, Missing, Unreadable };
  Status status = Status::Missing;
  std::string bytes;   // Read only
  std::string reason;  // Unreadable only: the OS's words
};
[[nodiscard]] ReadResult read_file_checked(const std::filesystem::path& path);

// Creates the missing parent folders (readable by the user only), then
// replaces the file atomically, readable by the user only. Throws FileError.
void write_file(const std::filesystem::path& path, std::string_view contents,
                FileAccess access = FileAccess::Private);

}  // namespace brisvane::files
