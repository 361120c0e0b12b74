#pragma once
// Owner-only access on Windows, where Linux uses 0600 and 0700: a protected
// DACL (nothing inherited from the folders above) with one entry, full
// access for the user the process runs as (the token's user, which is the
// same whether or not the process is elevated). Folders pass that entry on
// to what is created inside them, files the engine writes included.
// Internal to src/platform/windows/.

#include <windows.h>

#include <filesystem>

namespace brisvane::platform::win32 {

enum class ObjectKind { File, Folder };

// Attributes for CreateFileW / CreateDirectoryW that create the object
// owner-only. Throws std::system_error when the process's user cannot be read.
[[nodiscard]] SECURITY_ATTRIBUTES* private_attributes(ObjectKind kind);

// Replaces the DACL of an existing object with the owner-only one.
void make_private(const std::filesystem::path& path, ObjectKind kind);

// Whether the object's owner is the process's user (or the owner the
// token gives new objects, which for an elevated process is Administrators).
[[nodiscard]] bool owned_by_user(const std::filesystem::path& path);
// The same of an open object (opened with READ_CONTROL): a link itself,
// where the path would name what it points to.
[[nodiscard]] bool owned_by_user(HANDLE object);

// Whether the object's DACL already is the owner-only one: protected, and
// every entry grants to the user alone.
[[nodiscard]] bool is_private(const std::filesystem::path& path);

}  // namespace brisvane::platform::win32
