/*
 * Reads and writes whole files through the platform layer and turns its std::system_error into
 * results the stores can act on. A read ends as bytes, a missing file or an unreadable one, and
 * read_file folds the last two into no value. A write makes the parent folders first, and trouble
 * in either step becomes a FileError.
 */
#include "core/files.h"

#include "core/errors.h"
#include "core/paths.h"
#include "platform/files.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace brisvane::files {

namespace fs = std::filesystem;

ReadResult read_file_checked(const fs::path& path) {
  ReadResult result;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Tested before ec, since a missing file may set ec too and would then count as unreadable.
  if (status.type() == fs::file_type::not_found) {
    result.status = ReadResult::Status::Missing;
    return result;
  }
  const auto unreadable = [&](const std::error_code& why) {
    result.status = ReadResult::Status::Unreadable;
    result.reason = why.message();
    return result;
  };
  if (ec) {
    return unreadable(ec);
  }
  if (fs::is_directory(status)) {
    return unreadable(std::make_error_code(std::errc::is_a_directory));
  }
  try {
    result.bytes = platform::read_whole_file(path);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) {
      result.status = ReadResult::Status::Missing;  // gone since its status was read
      return result;
    }
    return unreadable(e.code());
  }
  result.status = ReadResult::Status::Read;
  return result;
}

std::optional<std::string> read_file(const fs::path& path) {
  ReadResult result = read_file_checked(path);
  if (result.status != ReadResult::Status::Read) {
    return std::nullopt;
  }
  // A member is not moved implicitly on return; without the move the bytes would be copied.
  return std::move(result.bytes);
}

void write_file(const fs::path& path, std::string_view contents, FileAccess access) {
  // A bare name such as "a.json" has no parent folder to make.
  if (path.has_parent_path()) {
    try {
      platform::create_private_directories(path.parent_path());
    } catch (const std::system_error& e) {
      throw FileError("не удалось создать папку " + paths::to_utf8(path.parent_path()) + ": " + e.code().message());
    }
  }
  try {
    platform::replace_file(path, contents, access);
  } catch (const std::system_error& e) {
    throw FileError(e.what());
  }
}

}  // namespace brisvane::files
