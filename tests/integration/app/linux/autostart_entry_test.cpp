// The XDG autostart entry, in a temporary XDG_CONFIG_HOME: the user's own
// autostart folder is never touched. GLib's reader of desktop entries, which
// GNOME's session uses to start them, reads the entry back and runs it.

#include "platform/autostart.h"

#include "app/autostart.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace brisvane::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test, not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The arguments brisvane-argv-recorder wrote down, its own path first.
std::vector<std::string> recorded_args(const fs::path& file) {
  const std::string text = read_file(file);
  std::vector<std::string> args;
  std::size_t start = text.find('\n') + 1;
  // Every argument ends with its own NUL, so an empty one is found as end == start and kept: "a",
  // NUL, NUL, "b", NUL gives "a", "" and "b".
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Points the configuration and home folders into a temporary directory for each test and puts the
// environment back afterwards. The environment belongs to the whole process, so a variable that a
// test changes has to be in SetUp's list, or its value leaks into later tests.
class AutostartEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "HOME", "DBUS_SESSION_BUS_ADDRESS", "BRISVANE_ARGV_FILE"}) {
      const char* value = ::getenv(name);
      // An unset variable is stored as nullopt, apart from one set to an empty string, because
      // TearDown must unset the first and restore the second.
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Declared first because the two paths below are initialised from it; members are built in
  // declaration order, before SetUp uses config_.
  testing::TempDir dir_;
  fs::path config_ = dir_.path() / "config";  // made by the first store
  fs::path file_ = config_ / "autostart" / "brisvane.desktop";

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AutostartEntryTest, TheDesktopRunsTheStoredCommandWithExactlyItsArguments) {
  // A program whose path and arguments hold every character the entry's
  // quoting has to deal with. Not a "%" in the path: GLib looks for the
  // program before it turns "%%" back into "%" and would not find it.
  const fs::path folder = dir_.path() / "a \"quoted\" $HOME `tick` back\\slash; #hash (x) ~ & | <>*?'";
  fs::create_directories(folder);
  const fs::path program = folder / "brisvane tray";
  // The link gives the recorder the awkward path without copying it. The recorder writes down
  // argv[0] as it received it, so the expected first argument is the link's path, not its target.
  fs::create_symlink(testing::build_program("brisvane-argv-recorder"), program);
  // Several of these have a meaning of their own in an Exec line: "%u" is a field code to be
  // replaced, and a lone "%" starts one. The last argument is a backslash followed by "n", which
  // must stay distinct from the real line break in "new\nline".
  const std::vector<std::string> args = {"--minimized", "two words", "",          "it's", "100%",
                                         "%u",          "new\nline", "tab\there", "\\n"};

  const std::unique_ptr<AutostartEntry> entry = user_autostart_entry();
  const std::string text = entry->store(program, args);
  EXPECT_EQ(text, entry->command_text(program, args));
  EXPECT_EQ(entry->command(), text);
  ASSERT_TRUE(fs::exists(file_));

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file_.c_str());
  ASSERT_NE(info, nullptr) << read_file(file_);
  // GLib undoes the key file's escapes here but leaves the Exec quoting in place, so this is the
  // level at which the text from store() is compared. The returned string belongs to the caller.
  gchar* exec = g_desktop_app_info_get_string(info, "Exec");
  EXPECT_EQ(std::string(exec != nullptr ? exec : ""), text);
  g_free(exec);

  // No session bus to announce the start on: fail at once rather than start one.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "no-bus").string()).c_str(), 1);
  const fs::path record = dir_.path() / "argv";
  ::setenv("BRISVANE_ARGV_FILE", record.c_str(), 1);
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  // Released before the assertion, which leaves the function on failure and would skip the
  // release.
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error != nullptr ? error->message : "");
  // The launch does not wait for the program. The recorder renames its finished file into place,
  // so once the record exists it is complete.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record); }));
  std::vector<std::string> expected = {program.string()};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(recorded_args(record), expected);
}

TEST_F(AutostartEntryTest, TogglingStoresAndRemovesTheTrayCommand) {
  const std::unique_ptr<AutostartEntry> entry = user_autostart_entry();
  autostart::Autostart autostart(*entry, dir_.path() / "bin" / "brisvane");
  // With nothing stored yet, remove() answers false and does not throw.
  EXPECT_FALSE(entry->remove());

  EXPECT_TRUE(autostart.toggle());
  EXPECT_EQ(entry->command(), (dir_.path() / "bin" / "brisvane").string() + " tray --minimized");
  // The line breaks on both sides make this match a whole line, so extra text after the command
  // would fail it.
  EXPECT_NE(read_file(file_).find("\nExec=" + autostart.tray_command() + "\n"), std::string::npos);

  EXPECT_FALSE(autostart.toggle());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(entry->command(), std::nullopt);
}

TEST_F(AutostartEntryTest, EntriesTheDesktopSkipsCountAsNone) {
  struct Case {
    const char* text;
    std::optional<std::string> command;
  };
  // Each text isolates one reading rule. The second has CRLF line ends, blanks around "=" and "\s"
  // as an escaped space, yet yields the plain command; in the last two, an Exec of another group
  // and a localised Exec[ru] come first and must not be taken.
  const std::vector<Case> cases = {
      {"[Desktop Entry]\nType=Application\nExec=/opt/b --minimized\n", "/opt/b --minimized"},
      {"[Desktop Entry]\r\nExec = /opt/b\\s--minimized\r\n", "/opt/b --minimized"},
      {"# a comment\n[Desktop Entry]\nHidden=true\nExec=/opt/b\n", std::nullopt},
      {"[Desktop Entry]\nExec=/opt/b\nX-GNOME-Autostart-enabled=false\n", std::nullopt},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\nExec=/opt/b\n", "/opt/b"},
      {"[Desktop Entry]\nType=Application\n", std::nullopt},
      {"[Desktop Action x]\nExec=/opt/other\n[Desktop Entry]\nExec=/opt/b\n", "/opt/b"},
      {"[Desktop Entry]\nExec[ru]=/opt/ru\nExec=/opt/b\n", "/opt/b"},
  };
  const std::unique_ptr<AutostartEntry> entry = user_autostart_entry();
  fs::create_directories(file_.parent_path());
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // command() reads it.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(entry->command(), c.command) << c.text;
  }
}

TEST_F(AutostartEntryTest, TheFolderIsXdgConfigHomeWhenItIsAnAbsolutePath) {
  const fs::path home_file = dir_.path() / "home" / ".config" / "autostart" / "brisvane.desktop";
  // A relative, an empty and an unset value must all fall back to .config under HOME, which SetUp
  // has pointed into the temporary directory.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>("relative/config"), std::optional<std::string>(""), std::optional<std::string>()}) {
    if (value) {
      ::setenv("XDG_CONFIG_HOME", value->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    (void)user_autostart_entry()->store("/opt/b", {});
    EXPECT_TRUE(fs::exists(home_file)) << value.value_or("(unset)");
    // Without this, the file of one round would satisfy the check of the next even if nothing had
    // been stored.
    fs::remove(home_file);
  }
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(AutostartEntryTest, AnEntryThatCannotBeReadIsAnError) {
  // An empty folder exists but cannot be read as a file, even by root, whom permission bits would
  // not stop. std::filesystem::remove would delete it without complaint, so the second expectation
  // also shows that remove() does not simply erase the path.
  fs::create_directories(file_);  // a folder where the file should be
  const std::unique_ptr<AutostartEntry> entry = user_autostart_entry();
  EXPECT_THROW((void)entry->command(), std::system_error);
  EXPECT_THROW((void)entry->remove(), std::system_error);
}

}  // namespace
}  // namespace brisvane::platform
