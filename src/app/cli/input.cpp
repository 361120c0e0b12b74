#include "app/cli/input.h"

#include "core/paths.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace brisvane::cli {

std::string read_stdin() {
  std::string text;
  char buffer[1 << 16];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    text.append(buffer, count);
  }
  return text;
}

std::optional<std::string> read_input_file(const std::string& name, std::string& reason) {
  const std::filesystem::path path = paths::from_utf8(name);
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    reason = "это папка";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = std::filesystem::exists(path, error) ? "нет доступа" : "нет такого файла";
    return std::nullopt;
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) {
    reason = "ошибка чтения";
    return std::nullopt;
  }
  return std::move(contents).str();
}

}  // namespace brisvane::cli
