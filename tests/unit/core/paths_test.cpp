/*
 * Checks where the program keeps its data and who may open it. The folder is chosen from
 * environment variables, the file paths are derived from it, and ensure_dirs creates the folders
 * and makes them private. The last test converts a path with non-ASCII names to UTF-8 and back.
 */
#include "core/paths.h"

#include "support/os_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace brisvane::paths {
namespace {

TEST(AppDir, ChosenFromTheEnvironmentInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  // An empty variable counts as unset: with BRISVANE_HOME empty the choice moves on to
  // LOCALAPPDATA, and with that empty too to the given user folder. BRISVANE_HOME is used as it
  // is, while the other two get "brisvane" appended.
  const Case cases[] = {
      {{{"BRISVANE_HOME", "/data/own"}, {"LOCALAPPDATA", "/local"}}, "/data/own"},
      {{{"BRISVANE_HOME", ""}, {"LOCALAPPDATA", "/local"}}, "/local/brisvane"},
      {{{"LOCALAPPDATA", ""}}, "/user-data/brisvane"},
      {{}, "/user-data/brisvane"},
      {{{"BRISVANE_HOME", "/папка"}}, from_utf8("/папка")},
  };
  for (const Case& c : cases) {
    // Passing the lookup in keeps the test from changing the environment of the process.
    const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(resolve_app_dir(lookup, "/user-data"), c.expected) << c.expected;
  }
}

TEST(DataDir, EveryFileLivesUnderTheFolderNamedByBrisvaneHome) {
  const char* home = std::getenv("BRISVANE_HOME");
  ASSERT_NE(home, nullptr) << "the test runner sets BRISVANE_HOME";
  const DataDir data = DataDir::from_environment();
  EXPECT_EQ(data.app_dir, fs::path(home));
  for (const fs::path* file :
       {&data.settings_file, &data.cache_file, &data.sources_file, &data.discovered_file, &data.report_file}) {
    EXPECT_EQ(file->parent_path(), data.app_dir);
  }
  for (const fs::path* file : {&data.state_file, &data.app_log, &data.log_file, &data.tray_log, &data.active_config_file}) {
    EXPECT_EQ(file->parent_path(), data.run_dir);
  }
  EXPECT_EQ(data.singbox_exe.parent_path(), data.bin_dir);
  EXPECT_EQ(data.app_log.filename(), "brisvane.log");
  EXPECT_EQ(data.state_file.filename(), "session.json");
  EXPECT_FALSE(is_frozen());  // tests run from the build tree
}

TEST(DataDir, FoldersAreTheUsersOwnEvenWhenTheyExistedOpen) {
  const testing::TempDir temp;
  const DataDir data = DataDir::at(temp.path() / from_utf8("папка данных"));
  // Just the run folder and its parents exist beforehand; the bin folder is left for ensure_dirs
  // to create.
  fs::create_directories(data.run_dir);
  testing::open_to_everyone(data.app_dir);  // what an earlier version under umask 000 might leave
  ensure_dirs(data);
  // The second call finds everything in place and must succeed without loosening anything.
  ensure_dirs(data);
  for (const fs::path* dir : {&data.app_dir, &data.bin_dir, &data.run_dir}) {
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_TRUE(testing::is_private_folder(*dir));
  }
}

TEST(Utf8Paths, RoundTrip) {
  EXPECT_EQ(to_utf8(from_utf8("/tmp/Данные/ü")), "/tmp/Данные/ü");
}

}  // namespace
}  // namespace brisvane::paths
