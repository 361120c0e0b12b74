#pragma once
// Files of the data folder: durable replacement, appends, private folders,
// and the clean-up of temporary files that a killed writer left behind.
// Everything here makes files and folders readable by the user only.
//
// Failures throw std::system_error with the OS's code.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace brisvane::platform {

enum class FileAccess {
  Private,            // read and write for the user only
  PrivateExecutable,  // the same, and the user may run it
};

// Writes `contents` to a temporary file beside `target`, flushes it to disk
// and renames it over `target`, so readers see the old file or the new one,
// never a torn one. A `target` that is a symbolic link of the user the
// process runs as, ending at a file of that user, stays a link: the file it
// points to is replaced. Any other link (another user's, to another user's
// file, or ending nowhere) is itself replaced, never written through.
void replace_file(const std::filesystem::path& target, std::string_view contents,
                  FileAccess access = FileAccess::Private);

// Writes `contents` to a new file in `dir` named `prefix`, a unique part
// and `suffix`, readable by the user only, and returns its path. A file that
// could not be written whole is removed again.
[[nodiscard]] std::filesystem::path write_unique_file(const std::filesystem::path& dir, std::string_view prefix,
                                                      std::string_view suffix, std::string_view contents);

// A temporary folder that belongs to the user alone, for files that hold
// secrets (engine configurations with node credentials): on Linux
// $XDG_RUNTIME_DIR when it is usable, else "brisvane-<uid>" in the system's
// temporary folder, made 0700 and refused when it is a link or another
// user's. Throws std::system_error when there is none to be had.
[[nodiscard]] std::filesystem::path private_temp_directory();

// The whole file. A replacement by another writer meanwhile is no harm:
// the reader keeps the version it opened. On Windows the file is opened
// sharing delete, so that it never holds up a replacement, and an open that
// is refused while a replacement is under way is tried again for a moment.
// Throws std::system_error; for a missing file its code compares equal to
// std::errc::no_such_file_or_directory.
[[nodiscard]] std::string read_whole_file(const std::filesystem::path& path);

// A file that is read only when it is a regular file (a link to one is
// followed) of at most `limit` bytes: a FIFO is never waited on, a device
// never read without end. For files the user names.
struct RegularFileRead {
  enum class Status { Read, Missing, NotRegular, TooLarge, Failed };
  Status status = Status::Failed;
  std::string bytes;      // Read: the whole file
  std::error_code error;  // Failed: the OS's code
};
[[nodiscard]] RegularFileRead read_regular_file(const std::filesystem::path& path, std::size_t limit);

// Appends `bytes` to `path`, creating it readable by the user only.
void append_to_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `dir` and its missing parents, each readable by the user only;
// folders that exist are left as they are.
void create_private_directories(const std::filesystem::path& dir);
// The same, and `dir` itself, when it exists with wider rights and belongs
// to the user, is narrowed to the user alone (the data folder's own folders).
void make_private_directory(const std::filesystem::path& dir);

// Removes the temporary files in `dir` that replace_file of a process that
// no longer runs left behind; returns how many. Never throws.
int sweep_stale_temporaries(const std::filesystem::path& dir) noexcept;

}  // namespace brisvane::platform
