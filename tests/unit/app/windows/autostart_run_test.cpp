// The Run value of autostart, in a temporary registry hive: the user's real
// autostart entries are never read or changed.

#include "app/autostart.h"

#include "support/temp_user_hive.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <system_error>

namespace brisvane::autostart {
namespace {

const wchar_t* const RUN = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST(RunValue, StoresReadsBackAndRemovesTheCommand) {
  // Declared first so that it is destroyed last, after the entry and the Autostart that work in
  // it.
  const testing::TemporaryUserHive hive;
  ::RegCloseKey(testing::TemporaryUserHive::create(RUN));
  const std::unique_ptr<platform::AutostartEntry> entry = platform::user_autostart_entry();
  Autostart autostart(*entry, "C:\\Program Files\\brisvane\\brisvane.exe");

  EXPECT_FALSE(autostart.is_enabled());
  // Disabling when nothing is stored returns false instead of failing.
  EXPECT_FALSE(autostart.disable());
  EXPECT_EQ(autostart.enable(), "\"C:\\Program Files\\brisvane\\brisvane.exe\" tray --minimized");
  EXPECT_EQ(autostart.current(), autostart.tray_command());
  EXPECT_EQ(entry->command_text("C:\\b.exe", {"a b", "", "q\"x\\"}), "\"C:\\b.exe\" \"a b\" \"\" \"q\\\"x\\\\\"");
  // toggle returns the new state: the entry was on, so it is removed and the answer is false.
  EXPECT_FALSE(autostart.toggle());
  EXPECT_EQ(entry->command(), std::nullopt);
}

// Unlike the test above, this one does not create the Run key in the hive.
TEST(RunValue, AMissingRunKeyIsOffAndIsNeverCreated) {
  const testing::TemporaryUserHive hive;
  const std::unique_ptr<platform::AutostartEntry> entry = platform::user_autostart_entry();
  EXPECT_EQ(entry->command(), std::nullopt);
  EXPECT_FALSE(entry->remove());
  EXPECT_THROW((void)entry->store("C:\\b.exe", {"--minimized"}), std::system_error);
  HKEY key = nullptr;
  // Checked last, so that it covers the read, the removal and the failed store together.
  EXPECT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, RUN, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST(RunValue, AValueOfAnotherTypeStartsNothing) {
  const testing::TemporaryUserHive hive;
  HKEY run = testing::TemporaryUserHive::create(RUN);
  const DWORD one = 1;
  // The number is stored under the name brisvane, so the value exists and its type is what makes
  // command() empty.
  ASSERT_EQ(::RegSetValueExW(run, L"brisvane", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
            ERROR_SUCCESS);
  ::RegCloseKey(run);
  EXPECT_EQ(platform::user_autostart_entry()->command(), std::nullopt);
}

}  // namespace
}  // namespace brisvane::autostart
