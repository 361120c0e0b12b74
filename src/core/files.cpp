#include "core/files.h"

#include "core/errors.h"
#include "core/paths.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace brisvane::files {

namespace fs = std::filesystem;

ReadResult read_file_checked(const fs::path& path) {
  ReadResult result;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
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
  // One read into a buffer of the file's size: no stream copies.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return unreadable(std::error_code(errno != 0 ? errno : EACCES, std::generic_category()));
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  std::string bytes(ec ? 0 : static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // The file may have grown since its size was read.
  if (!in.eof()) {
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
  }
  if (in.bad()) {
    return unreadable(std::make_error_code(std::errc::io_error));
  }
  result.status = ReadResult::Status::Read;
  result.bytes = std::move(bytes);
  return result;
}

std::optional<std::string> read_file(const fs::path& path) {
  ReadResult result = read_file_checked(path);
  if (result.status != ReadResult::Status::Read) {
    return std::nullopt;
  }
  return std::move(result.bytes);
}

void write_file(const fs::path& path, std::string_view contents, FileAccess access) {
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
