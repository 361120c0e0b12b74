#include "engine/config_files.h"

#include "core/errors.h"
#include "core/files.h"
#include "platform/files.h"
#include "platform/process.h"

#include <system_error>

namespace brisvane::engine {

namespace fs = std::filesystem;

std::string working_config_text(const Json& config) {
  const std::string text = dump_json(config, CONFIG_INDENTED);
  // Line breaks inside strings are escaped by the writer, so every '\n'
  // here ends a line.
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

void write_working_config(const Json& config, const fs::path& path) {
  files::write_file(path, working_config_text(config));
}

TemporaryConfig::TemporaryConfig(const Json& config) {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) {
    throw FileError("нет временной папки: " + ec.message());
  }
  try {
    // The writer's pid in the name tells a killed run's leftovers from a
    // live run's files.
    const std::string prefix = "brisvane-engine-" + std::to_string(platform::current_process_id()) + "-";
    path_ = platform::write_unique_file(folder, prefix, ".json", dump_json(config, CONFIG_COMPACT));
  } catch (const std::system_error& e) {
    throw FileError(e.what());
  }
}

TemporaryConfig::~TemporaryConfig() {
  remove();
}

void TemporaryConfig::remove() noexcept {
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
}

}  // namespace brisvane::engine
