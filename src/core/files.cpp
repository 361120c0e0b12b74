#include "core/files.h"

#include "core/errors.h"
#include "core/paths.h"
#include "platform/files.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace brisvane::files {

namespace fs = std::filesystem;

Outcome<std::optional<std::string>> read_file_checked(const fs::path& path) {
  using Read = Outcome<std::optional<std::string>>;
  const auto unreadable = [](const std::error_code& why) { return Read(Failure{"FileError", why.message()}); };
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    return Read(std::nullopt);
  }
  if (ec) {
    return unreadable(ec);
  }
  if (fs::is_directory(status)) {
    return unreadable(std::make_error_code(std::errc::is_a_directory));
  }
  try {
    return Read(platform::read_whole_file(path));
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) {
      return Read(std::nullopt);  // gone since its status was read
    }
    return unreadable(e.code());
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  Outcome<std::optional<std::string>> read = read_file_checked(path);
  if (!read) {
    return std::nullopt;
  }
  return std::move(read).value();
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
