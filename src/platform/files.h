#pragma once
// Durable file replacement.

#include <filesystem>
#include <string_view>

namespace brisvane::platform {

enum class FileAccess { Default, OwnerOnly };

// Writes `contents` to a temporary file beside `target`, flushes it to disk
// and renames it over `target`, so readers see the old file or the new one,
// never a torn one. OwnerOnly makes the file readable by the user alone.
// Throws std::system_error.
void replace_file(const std::filesystem::path& target, std::string_view contents,
                  FileAccess access = FileAccess::Default);

}  // namespace brisvane::platform
