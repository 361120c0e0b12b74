#pragma once
// What tests check of files beyond their bytes, in each system's own terms:
// readable by the user only (mode 0600/0700 on Linux, an owner-only DACL on
// Windows, read back with GetNamedSecurityInfoW), a folder left open to
// others, symbolic links. Checked with the system's own calls, not through
// the code under test.

#include <gtest/gtest.h>

#include <filesystem>

namespace brisvane::testing {

// Whether the system keeps the DACLs it is given. Wine 8 does not: it reads
// them back from the Unix mode bits (with SYSTEM and, for readable files,
// Everyone added), so on wine the two checks below can only report that
// they were not made, once, on standard error.
[[nodiscard]] bool access_lists_are_kept();

// A file readable and writable by its user alone.
[[nodiscard]] ::testing::AssertionResult is_private_file(const std::filesystem::path& path);
// A file its user alone may read, write and run (0700 on Linux; Windows
// runs files by their name, so there it is a private file).
[[nodiscard]] ::testing::AssertionResult is_private_executable(const std::filesystem::path& path);
// A folder that only its user may enter, and whose new files are the user's alone.
[[nodiscard]] ::testing::AssertionResult is_private_folder(const std::filesystem::path& path);

// Opens `path` to everyone, as an earlier version or a careless umask
// (on Windows: the permissions inherited from above) might have left it.
void open_to_everyone(const std::filesystem::path& path);

// Makes `link` a symbolic link to `target`; false where this system does not
// let the user make one (Windows without Developer Mode, wine).
[[nodiscard]] bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);
[[nodiscard]] bool is_symlink(const std::filesystem::path& path);

// Makes a FIFO at `path`; false where the system has none in its folders
// (Windows).
[[nodiscard]] bool make_fifo(const std::filesystem::path& path);

// Whether the test runs under wine rather than on a real system.
[[nodiscard]] bool under_wine();

}  // namespace brisvane::testing
