#include "core/files.h"

#include "core/errors.h"
#include "core/paths.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace brisvane::files {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return std::move(buffer).str();
}

void write_file(const std::filesystem::path& path, std::string_view contents, FileAccess access) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      throw FileError("не удалось создать папку " + paths::to_utf8(path.parent_path()) + ": " + ec.message());
    }
  }
  try {
    platform::replace_file(path, contents, access);
  } catch (const std::system_error& e) {
    throw FileError(e.what());
  }
}

}  // namespace brisvane::files
