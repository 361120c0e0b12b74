/*
 * Checks which command an Autostart builds and when it writes or drops its entry, against an entry
 * held in memory. Calls on autostart end in the fake's command, store or remove, and the tests
 * then read stored and stores, or set stored beforehand to play an entry left from earlier. What
 * lies in the temporary folder decides which form of the command is expected. Setting fail turns
 * those three calls into throws.
 */
#include "app/autostart.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace brisvane::autostart {
namespace {

namespace fs = std::filesystem;

// An autostart entry in memory; the command text is "program|arg|arg".
class FakeEntry final : public platform::AutostartEntry {
 public:
  std::optional<std::string> stored;
  // Counts writes, so that a rewrite with the same text, invisible in stored, still shows.
  int stores = 0;
  bool fail = false;

  [[nodiscard]] std::optional<std::string> command() override {
    check();
    return stored;
  }
  std::string store(const fs::path& program, const std::vector<std::string>& args) override {
    check();
    ++stores;
    stored = command_text(program, args);
    return *stored;
  }
  bool remove() override {
    check();
    const bool had = stored.has_value();
    stored.reset();
    return had;
  }
  // Has no check(), so building the text works even while fail is set.
  [[nodiscard]] std::string command_text(const fs::path& program, const std::vector<std::string>& args) const override {
    std::string text = program.string();
    for (const std::string& arg : args) {
      text += "|" + arg;
    }
    return text;
  }

 private:
  void check() const {
    if (fail) {
      throw std::system_error(EACCES, std::generic_category(), "закрыто");
    }
  }
};

class AutostartTest : public ::testing::Test {
 protected:
  // Members are built in this order: executable needs dir, and autostart needs entry and
  // executable.
  testing::TempDir dir;
  fs::path executable = dir.path() / "brisvane";
  FakeEntry entry;
  Autostart autostart{entry, executable};
};

TEST_F(AutostartTest, TheCommandNamesTheTrayExecutableWhenItLiesBeside) {
  EXPECT_EQ(autostart.tray_command(), executable.string() + "|tray|--minimized");
  // An empty file is enough here: the command switches to it and loses the "tray" argument, which
  // just the main executable needs.
  std::ofstream(dir.path() / TRAY_EXECUTABLE) << "";
  EXPECT_EQ(autostart.tray_command(), (dir.path() / TRAY_EXECUTABLE).string() + "|--minimized");
  // A folder of that name is no executable.
  fs::remove(dir.path() / TRAY_EXECUTABLE);
  fs::create_directory(dir.path() / TRAY_EXECUTABLE);
  EXPECT_EQ(autostart.tray_command(), executable.string() + "|tray|--minimized");
}

TEST_F(AutostartTest, ToggleTwiceFromOffLeavesNoEntry) {
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_EQ(autostart.current(), "");
  // Disabling with no entry is no error; the false says that nothing was removed.
  EXPECT_FALSE(autostart.disable());

  EXPECT_TRUE(autostart.toggle());
  EXPECT_EQ(entry.stored, autostart.tray_command());
  EXPECT_TRUE(autostart.is_enabled());
  EXPECT_FALSE(autostart.toggle());
  EXPECT_EQ(entry.stored, std::nullopt);
  EXPECT_FALSE(autostart.is_enabled());
}

TEST_F(AutostartTest, RefreshRewritesOnlyAStaleCommand) {
  autostart.refresh();  // no entry: none is made
  EXPECT_EQ(entry.stored, std::nullopt);

  entry.stored = executable.string() + "|tray";  // an older version's, without --minimized
  autostart.refresh();
  EXPECT_EQ(entry.stored, autostart.tray_command());
  EXPECT_EQ(entry.stores, 1);

  autostart.refresh();  // the current one is left alone
  EXPECT_EQ(entry.stores, 1);

  // An entry that exists but is empty differs from the tray command, yet it must not be treated as
  // stale and filled in.
  entry.stored = "";  // an empty command counts as off
  autostart.refresh();
  EXPECT_EQ(entry.stores, 1);
}

TEST_F(AutostartTest, EntryFailuresReachTheCaller) {
  entry.fail = true;
  EXPECT_THROW((void)autostart.current(), std::system_error);
  EXPECT_THROW(autostart.enable(), std::system_error);
  EXPECT_THROW(autostart.disable(), std::system_error);
  EXPECT_THROW(autostart.refresh(), std::system_error);
}

}  // namespace
}  // namespace brisvane::autostart
