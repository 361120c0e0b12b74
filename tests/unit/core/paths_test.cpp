#include "core/paths.h"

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
  const Case cases[] = {
      {{{"BRISVANE_HOME", "/data/own"}, {"LOCALAPPDATA", "/local"}}, "/data/own"},
      {{{"BRISVANE_HOME", ""}, {"LOCALAPPDATA", "/local"}}, "/local/brisvane"},
      {{{"LOCALAPPDATA", ""}}, "/user-data/brisvane"},
      {{}, "/user-data/brisvane"},
      {{{"BRISVANE_HOME", "/папка"}}, "/папка"},
  };
  for (const Case& c : cases) {
    const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(resolve_app_dir(lookup, "/user-data"), c.expected) << c.expected;
  }
}

TEST(AppDir, EveryFileLivesUnderTheFolderNamedByBrisvaneHome) {
  const char* home = std::getenv("BRISVANE_HOME");
  ASSERT_NE(home, nullptr) << "the test runner sets BRISVANE_HOME";
  EXPECT_EQ(APP_DIR, fs::path(home));
  for (const fs::path* file : {&SETTINGS_FILE, &CACHE_FILE, &SOURCES_FILE, &DISCOVERED_FILE, &REPORT_FILE}) {
    EXPECT_EQ(file->parent_path(), APP_DIR);
  }
  for (const fs::path* file : {&STATE_FILE, &APP_LOG, &LOG_FILE, &TRAY_LOG}) {
    EXPECT_EQ(file->parent_path(), RUN_DIR);
  }
  EXPECT_EQ(SINGBOX_EXE.parent_path(), BIN_DIR);
  EXPECT_EQ(APP_LOG.filename(), "brisvane.log");
  EXPECT_EQ(STATE_FILE.filename(), "session.json");
  ensure_dirs();
  ensure_dirs();
  EXPECT_TRUE(fs::is_directory(BIN_DIR));
  EXPECT_TRUE(fs::is_directory(RUN_DIR));
  EXPECT_FALSE(is_frozen());  // tests run from the build tree
}

TEST(Utf8Paths, RoundTrip) {
  EXPECT_EQ(to_utf8(from_utf8("/tmp/Данные/ü")), "/tmp/Данные/ü");
}

}  // namespace
}  // namespace brisvane::paths
