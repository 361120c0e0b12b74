#include "core/paths.h"

#include "core/errors.h"
#include "platform/process.h"

#include <system_error>

namespace brisvane::paths {

fs::path resolve_app_dir(const EnvLookup& env, const fs::path& user_data_dir) {
  if (auto own = env("BRISVANE_HOME"); own && !own->empty()) {
    return from_utf8(*own);
  }
  if (auto local = env("LOCALAPPDATA"); local && !local->empty()) {
    return from_utf8(*local) / "brisvane";
  }
  return user_data_dir / "brisvane";
}

namespace {

fs::path startup_app_dir() {
  return resolve_app_dir([](const std::string& name) { return platform::environment_variable(name); },
                         platform::user_data_directory());
}

#ifdef _WIN32
constexpr const char* ENGINE_FILE_NAME = "sing-box.exe";
#else
constexpr const char* ENGINE_FILE_NAME = "sing-box";
#endif

}  // namespace

// Definition order is initialisation order within this file.
const fs::path APP_DIR = startup_app_dir();
const fs::path BIN_DIR = APP_DIR / "bin";
const fs::path RUN_DIR = APP_DIR / "run";

const fs::path SOURCES_FILE = APP_DIR / "sources.txt";
const fs::path SETTINGS_FILE = APP_DIR / "settings.json";
const fs::path CACHE_FILE = APP_DIR / "results.json";
const fs::path PROFILE_FILE = APP_DIR / "profile.json";
const fs::path DISCOVERED_FILE = APP_DIR / "discovered.json";
const fs::path SOURCE_STATS_FILE = APP_DIR / "source_stats.json";
const fs::path SECOND_HOP_FILE = APP_DIR / "second_hop.json";
const fs::path EXTENSION_TOKEN_FILE = APP_DIR / "extension_token";
const fs::path STATE_FILE = RUN_DIR / "session.json";
const fs::path LOG_FILE = RUN_DIR / "sing-box.log";
const fs::path TRAY_LOG = RUN_DIR / "tray-error.log";
const fs::path APP_LOG = RUN_DIR / "brisvane.log";
const fs::path REPORT_FILE = APP_DIR / "brisvane-report.txt";
const fs::path SINGBOX_EXE = BIN_DIR / ENGINE_FILE_NAME;

void ensure_dirs() {
  for (const fs::path* dir : {&APP_DIR, &BIN_DIR, &RUN_DIR}) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec || !fs::is_directory(*dir)) {
      throw FileError("не удалось создать папку " + to_utf8(*dir) + ": " + (ec ? ec.message() : "не папка"));
    }
  }
}

fs::path program_dir() {
  return platform::executable_path().parent_path();
}

bool is_frozen() {
  // A build tree keeps its CMakeCache.txt one level above bin/.
  std::error_code ec;
  return !fs::exists(program_dir().parent_path() / "CMakeCache.txt", ec);
}

fs::path from_utf8(const std::string& text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string to_utf8(const fs::path& path) {
  const std::u8string raw = path.u8string();
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

}  // namespace brisvane::paths
