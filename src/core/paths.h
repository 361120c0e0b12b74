#pragma once
// The data folder and the path of every working file in it. Each
// executable's main chooses the folder once (DataDir::from_environment) and
// hands the DataDir down; no library looks for the folder by itself.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brisvane::paths {

namespace fs = std::filesystem;

// Where the data folder is, from the environment: BRISVANE_HOME when set and
// not empty, else "brisvane" under LOCALAPPDATA, else "brisvane" under the
// platform's per-user data folder.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
[[nodiscard]] fs::path resolve_app_dir(const EnvLookup& env, const fs::path& user_data_dir);

// The fixed layout of one data folder. A plain value: copy it freely.
struct DataDir {
  fs::path app_dir;
  fs::path bin_dir;  // the verified engine
  fs::path run_dir;  // the session, the logs, the working engine's configuration

  fs::path sources_file;          // sources.txt
  fs::path settings_file;         // settings.json
  fs::path cache_file;            // results.json
  fs::path profile_file;          // profile.json
  fs::path discovered_file;       // discovered.json
  fs::path source_stats_file;     // source_stats.json
  fs::path second_hop_file;       // second_hop.json
  fs::path extension_token_file;  // extension_token
  fs::path state_file;            // run/session.json
  fs::path log_file;              // run/sing-box.log, the engine's own log
  fs::path tray_log;              // run/tray-error.log
  fs::path app_log;               // run/brisvane.log
  fs::path active_config_file;    // run/active.json, the working engine's configuration
  fs::path report_file;           // brisvane-report.txt
  fs::path singbox_exe;           // bin/sing-box(.exe)

  // The layout under `app_dir`.
  [[nodiscard]] static DataDir at(fs::path app_dir);
  // The folder the process environment names (resolve_app_dir).
  [[nodiscard]] static DataDir from_environment();
};

// Creates the data folder, bin_dir and run_dir with missing parents, each
// readable by the user only (a folder that exists is narrowed to that).
// Throws FileError when a folder cannot be made.
void ensure_dirs(const DataDir& data);

// True when running as an installed package rather than from a build tree.
[[nodiscard]] bool is_frozen();
// The folder of the running executable; carried files (the root bundle) lie there.
[[nodiscard]] fs::path program_dir();

// Paths from and to UTF-8 text, the same on every platform.
[[nodiscard]] fs::path from_utf8(const std::string& text);
[[nodiscard]] std::string to_utf8(const fs::path& path);

}  // namespace brisvane::paths
