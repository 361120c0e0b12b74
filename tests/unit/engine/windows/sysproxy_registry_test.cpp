// The system proxy over the WinINet registry values, in a temporary registry
// hive: the user's real proxy settings are never read or changed.

#include "engine/sysproxy.h"

#include "support/temp_user_hive.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

namespace brisvane::sysproxy {
namespace {

const wchar_t* const INTERNET_SETTINGS = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Gives a test two views of the same values: raw registry calls through key_, and SystemProxy
// through the platform's settings object. SetUp runs after the members are built, so the key is
// created once desktop_ and proxy_ already exist.
class RegistryProxy : public ::testing::Test {
 protected:
  void SetUp() override { key_ = testing::TemporaryUserHive::create(INTERNET_SETTINGS); }
  // Runs before the members are destroyed, so the key handle is closed while hive_ still exists.
  void TearDown() override { ::RegCloseKey(key_); }

  // The size is in bytes and includes the terminating null for texts. A failed ASSERT leaves this
  // helper, not the calling test.
  void set_raw(const wchar_t* name, DWORD type, const void* data, DWORD size) const {
    ASSERT_EQ(::RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  }
  [[nodiscard]] DWORD raw_type(const wchar_t* name) const {
    // Passing no data buffer asks for the type alone. The check is an EXPECT because ASSERT cannot
    // be used in a function that returns a value.
    DWORD type = REG_NONE;
    EXPECT_EQ(::RegQueryValueExW(key_, name, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    return type;
  }

  testing::TemporaryUserHive hive_;
  HKEY key_ = nullptr;
  // Declared before proxy_, which keeps a reference to the object it owns; swapping the two would
  // dereference an unset pointer.
  std::unique_ptr<platform::ProxySettings> desktop_ = platform::desktop_proxy_settings();
  SystemProxy proxy_{*desktop_};
};

TEST_F(RegistryProxy, EnableAndRestoreWriteTheThreeValues) {
  EXPECT_EQ(proxy_.snapshot(), (Settings{0, "", ""}));  // no values yet
  const Settings user{1, "http=proxy.corp:3128;https=proxy.corp:3129", "*.corp;<local>"};
  proxy_.restore(user);
  EXPECT_EQ(proxy_.snapshot(), user);

  EXPECT_EQ(proxy_.enable("127.0.0.1", 12080), user);
  EXPECT_EQ(proxy_.snapshot(), (Settings{1, "127.0.0.1:12080", std::string(DEFAULT_BYPASS)}));
  EXPECT_EQ(proxy_.local_target(), 12080);
  EXPECT_EQ(raw_type(L"ProxyEnable"), static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(raw_type(L"ProxyServer"), static_cast<DWORD>(REG_SZ));

  proxy_.restore();
  // Switched off, and the texts are left empty rather than deleted.
  EXPECT_EQ(proxy_.snapshot(), (Settings{0, "", ""}));
  // raw_type fails on a missing value, so this also proves the value still exists.
  EXPECT_EQ(raw_type(L"ProxyOverride"), static_cast<DWORD>(REG_SZ));
}

TEST_F(RegistryProxy, ValuesOfAnotherTypeOrWithoutDataReadAsOff) {
  // Four bytes: one two-byte character plus its null. The text "1" is not converted to a number.
  set_raw(L"ProxyEnable", REG_SZ, L"1", 4);
  const DWORD one = 1;
  set_raw(L"ProxyServer", REG_DWORD, &one, sizeof one);
  set_raw(L"ProxyOverride", REG_SZ, nullptr, 0);
  EXPECT_EQ(proxy_.snapshot(), (Settings{0, "", ""}));

  set_raw(L"ProxyEnable", REG_DWORD, nullptr, 0);
  // The expandable string type is accepted as text; 14 characters and the null make 15 times 2, or
  // 30 bytes.
  set_raw(L"ProxyServer", REG_EXPAND_SZ, L"127.0.0.1:8080", 30);
  EXPECT_EQ(proxy_.snapshot(), (Settings{0, "127.0.0.1:8080", ""}));
}

}  // namespace
}  // namespace brisvane::sysproxy
