/*
 * Works out which folder holds the program's data, derives the working paths from it and creates
 * the folders on disk. The environment picks the root, and a fixed layout is then joined onto it
 * by plain path arithmetic. Nothing in that layout creates a folder, so ensure_dirs has to run
 * before files are written there.
 */
#include "core/paths.h"

#include "core/errors.h"
#include "platform/files.h"
#include "platform/process.h"

#include <system_error>

namespace brisvane::paths {

fs::path resolve_app_dir(const EnvLookup& env, const fs::path& user_data_dir) {
  // This value is the data folder itself, with no "brisvane" appended: /tmp/x stays /tmp/x, while
  // a LOCALAPPDATA of /tmp/x gives /tmp/x/brisvane. An empty variable counts as unset.
  if (auto own = env("BRISVANE_HOME"); own && !own->empty()) {
    return from_utf8(*own);
  }
  if (auto local = env("LOCALAPPDATA"); local && !local->empty()) {
    return from_utf8(*local) / "brisvane";
  }
  return user_data_dir / "brisvane";
}

namespace {

#ifdef _WIN32
constexpr const char* ENGINE_FILE_NAME = "sing-box.exe";
#else
constexpr const char* ENGINE_FILE_NAME = "sing-box";
#endif

}  // namespace

DataDir DataDir::at(fs::path app_dir) {
  DataDir data;
  // The parameter is moved from here, so the lines below must read data.app_dir.
  data.app_dir = std::move(app_dir);
  data.bin_dir = data.app_dir / "bin";
  data.run_dir = data.app_dir / "run";
  data.sources_file = data.app_dir / "sources.txt";
  data.settings_file = data.app_dir / "settings.json";
  data.cache_file = data.app_dir / "results.json";
  data.profile_file = data.app_dir / "profile.json";
  data.discovered_file = data.app_dir / "discovered.json";
  data.source_stats_file = data.app_dir / "source_stats.json";
  data.second_hop_file = data.app_dir / "second_hop.json";
  data.extension_token_file = data.app_dir / "extension_token";
  data.state_file = data.run_dir / "session.json";
  data.log_file = data.run_dir / "sing-box.log";
  data.tray_log = data.run_dir / "tray-error.log";
  data.app_log = data.run_dir / "brisvane.log";
  data.active_config_file = data.run_dir / "active.json";
  data.report_file = data.app_dir / "brisvane-report.txt";
  data.singbox_exe = data.bin_dir / ENGINE_FILE_NAME;
  return data;
}

DataDir DataDir::from_environment() {
  return at(resolve_app_dir([](const std::string& name) { return platform::environment_variable(name); },
                            platform::user_data_directory()));
}

void ensure_dirs(const DataDir& data) {
  for (const fs::path* dir : {&data.app_dir, &data.bin_dir, &data.run_dir}) {
    try {
      platform::make_private_directory(*dir);
    } catch (const std::system_error& e) {
      // The first failure ends the loop; folders made before it stay.
      throw FileError("не удалось создать папку " + to_utf8(*dir) + ": " + e.code().message());
    }
  }
}

fs::path program_dir() {
  return platform::executable_path().parent_path();
}

bool is_frozen() {
  // A build tree keeps its CMakeCache.txt one level above bin/.
  std::error_code ec;
  // With ec, a failed lookup yields false instead of throwing, so it counts as installed.
  return !fs::exists(program_dir().parent_path() / "CMakeCache.txt", ec);
}

fs::path from_utf8(const std::string& text) {
  // char8_t makes the path constructor read UTF-8; plain char would be taken in the native code
  // page on Windows.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string to_utf8(const fs::path& path) {
  const std::u8string raw = path.u8string();
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

}  // namespace brisvane::paths
