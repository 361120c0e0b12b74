/*
 * Serialises engine configurations to disk in two forms: a lasting indented file with CR LF line
 * ends, and a compact temporary file tied to an object's lifetime. The temporary file's name
 * carries the writer's pid. The first temporary file of a process triggers a sweep that reads
 * those pids back and deletes files whose process has ended.
 */
#include "engine/config_files.h"

#include "core/errors.h"
#include "core/files.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/processes.h"

#include <charconv>
#include <mutex>
#include <string_view>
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

namespace {

constexpr std::string_view TEMPORARY_PREFIX = "brisvane-engine-";

}  // namespace

void remove_killed_runs_configs(const fs::path& folder) noexcept {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(TEMPORARY_PREFIX) || !name.ends_with(".json")) {
      continue;
    }
    const std::string_view rest = std::string_view(name).substr(TEMPORARY_PREFIX.size());
    platform::ProcessId pid = 0;
    const auto [end_of_pid, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // For "brisvane-engine-412-x.json" parsing stops at the second '-', with pid 412. Reading
    // *end_of_pid stays in bounds because the ".json" checked above cannot be consumed as digits.
    // A pid too large for the type is skipped.
    if (parsed != std::errc() || end_of_pid == rest.data() || *end_of_pid != '-' || pid == 0) {
      continue;
    }
    // If another process now has the pid, the file stays until a later sweep.
    if (pid != platform::current_process_id() && !platform::process_alive(pid)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

TemporaryConfig::TemporaryConfig(const Json& config) {
  fs::path folder;
  try {
    folder = platform::private_temp_directory();
  } catch (const std::system_error& e) {
    throw FileError(e.what());
  }
  static std::once_flag swept;
  // The sweep is noexcept, so the flag is set after one attempt, even one that removed nothing.
  std::call_once(swept, [&] { remove_killed_runs_configs(folder); });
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
  // path_ stays set after removal, so the destructor tries again and ignores the missing file.
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
}

}  // namespace brisvane::engine
