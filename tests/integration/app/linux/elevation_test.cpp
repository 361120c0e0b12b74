// The elevated relaunch through a stand-in for pkexec (brisvane-fake-pkexec,
// which keeps pkexec's command line and exit codes); the real pkexec is never
// started.

#include "platform/linux/elevation.h"

#include "app/admin.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::platform {
namespace {

namespace fs = std::filesystem;

struct Record {
  int pid = 0;
  std::vector<std::string> args;  // the program's own path first
};

// Needs a finished record: std::stoi throws when the text does not begin with a number, as with a
// missing file. Callers therefore wait for the file to exist first.
Record read_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Record record;
  const std::size_t newline = text.find('\n');
  record.pid = std::stoi(text.substr(0, newline));
  for (std::size_t start = newline + 1; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    record.args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return record;
}

// Steers the two helper programs through environment variables, which they inherit when started.
// SetUp clears the optional ones so that values from the calling shell cannot change an outcome; a
// test then sets just what it needs before the launch.
class ElevationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BRISVANE_ARGV_FILE", record_.c_str(), 1);
    for (const char* name : {"BRISVANE_ARGV_HOLD", "BRISVANE_ARGV_EXIT", "BRISVANE_FAKE_PKEXEC_EXIT"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name :
         {"BRISVANE_ARGV_FILE", "BRISVANE_ARGV_HOLD", "BRISVANE_ARGV_EXIT", "BRISVANE_FAKE_PKEXEC_EXIT"}) {
      ::unsetenv(name);
    }
  }

  testing::TempDir dir_;
  fs::path record_ = dir_.path() / "argv";
  fs::path program_ = testing::build_program("brisvane-argv-recorder");
  std::unique_ptr<Elevation> elevation_ = launcher_elevation(testing::build_program("brisvane-fake-pkexec"));
};

TEST_F(ElevationTest, TheNewCopyRunsWithTheSameArgumentsAndOutlivesTheCall) {
  ::setenv("BRISVANE_ARGV_HOLD", "1", 1);  // the new copy keeps running
  // Blanks, an empty argument, quotes and shell characters: a shell anywhere in the chain would
  // split, drop or expand some of them.
  const std::vector<std::string> args = {"tray", "--restarted", "--connect", "two words", "", "$HOME;|&", "'\""};

  // Returns true while the new copy is still held in its endless wait, so success cannot depend on
  // the copy having ended.
  ASSERT_TRUE(elevation_->start_elevated(program_, args));

  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record_); }));
  const Record record = read_record(record_);
  std::vector<std::string> expected = {program_.string()};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(record.args, expected);
  // Signal 0 delivers nothing and only asks whether the process exists. The held copy never ends
  // by itself, so the test kills it afterwards.
  EXPECT_EQ(::kill(record.pid, 0), 0) << "the new copy ended";
  ::kill(record.pid, SIGKILL);
}

TEST_F(ElevationTest, ACopyThatEndsAtOnceStillCountsAsStarted) {
  ::setenv("BRISVANE_ARGV_EXIT", "3", 1);
  EXPECT_TRUE(elevation_->start_elevated(program_, {"tray"}));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record_); }));
}

TEST_F(ElevationTest, ARefusalOrAMissingLauncherAnswersFalse) {
  for (const char* code : {"126", "127"}) {
    ::setenv("BRISVANE_FAKE_PKEXEC_EXIT", code, 1);
    EXPECT_FALSE(elevation_->start_elevated(program_, {"tray"})) << code;
  }
  ::unsetenv("BRISVANE_FAKE_PKEXEC_EXIT");
  // Here the launcher itself cannot be started, so there is no exit code from it to judge; the
  // answer must still be false.
  EXPECT_FALSE(launcher_elevation(dir_.path() / "no-such-pkexec")->start_elevated(program_, {"tray"}));
  // The recorder writes this file whenever it runs, so its absence shows that no attempt reached
  // the program.
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(ElevationTest, ARelaunchPassesTheProcesssOwnArgumentsUnlessToldOthers) {
  ::setenv("BRISVANE_ARGV_EXIT", "0", 1);
  admin::Admin admin(*elevation_, program_, {"tray", "--minimized"});

  ASSERT_TRUE(admin.relaunch_as_admin());
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record_); }));
  EXPECT_EQ(read_record(record_).args, (std::vector<std::string>{program_.string(), "tray", "--minimized"}));
  // The second relaunch writes to the same path; with the old record left in place, the next wait
  // would end at once and the old arguments would be read.
  fs::remove(record_);

  // The given list replaces the stored arguments rather than extending them: "--minimized" must be
  // gone from the record.
  ASSERT_TRUE(admin.relaunch_as_admin(std::vector<std::string>{"tray", "--restarted", "--connect"}));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record_); }));
  EXPECT_EQ(read_record(record_).args,
            (std::vector<std::string>{program_.string(), "tray", "--restarted", "--connect"}));
}

}  // namespace
}  // namespace brisvane::platform
