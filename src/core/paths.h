#pragma once
// The data folder and the fixed path of every working file. The folder is
// chosen once, when the process starts, and never changes while it runs.
// Nothing may read these during static initialisation of another file.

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

extern const fs::path APP_DIR;
extern const fs::path BIN_DIR;
extern const fs::path RUN_DIR;

extern const fs::path SOURCES_FILE;
extern const fs::path SETTINGS_FILE;
extern const fs::path CACHE_FILE;
extern const fs::path PROFILE_FILE;
extern const fs::path DISCOVERED_FILE;
extern const fs::path SOURCE_STATS_FILE;
extern const fs::path SECOND_HOP_FILE;
extern const fs::path EXTENSION_TOKEN_FILE;
extern const fs::path STATE_FILE;
extern const fs::path LOG_FILE;
extern const fs::path TRAY_LOG;
extern const fs::path APP_LOG;
extern const fs::path REPORT_FILE;
extern const fs::path SINGBOX_EXE;

// Creates the data folder, BIN_DIR and RUN_DIR with missing parents.
// Throws FileError when a folder cannot be made.
void ensure_dirs();

// True when running as an installed package rather than from a build tree.
[[nodiscard]] bool is_frozen();
// The folder of the running executable; carried files (the root bundle) lie there.
[[nodiscard]] fs::path program_dir();

// Paths from and to UTF-8 text, the same on every platform.
[[nodiscard]] fs::path from_utf8(const std::string& text);
[[nodiscard]] std::string to_utf8(const fs::path& path);

}  // namespace brisvane::paths
