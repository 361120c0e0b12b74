// The desktop's proxy settings as the connector sees them: the records it
// keeps travel to the desktop and back unchanged, "nothing before" switches
// the proxy off, and a desktop without settings refuses with the text that
// says what works instead, having written nothing.

#include "app/cli/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace brisvane::cli {
namespace {

using ::testing::HasSubstr;

class RecordingSettings final : public platform::ProxySettings {
 public:
  explicit RecordingSettings(bool settable) : settable_(settable) {}
  [[nodiscard]] bool settable() const override { return settable_; }
  [[nodiscard]] platform::ProxyValues read() override { return values; }
  void write(const platform::ProxyValues& written) override {
    values = written;
    ++writes;
  }
  [[nodiscard]] std::string bypass_list(std::string_view windows_form) const override {
    return std::string(windows_form);
  }

  platform::ProxyValues values;
  int writes = 0;

 private:
  bool settable_;
};

TEST(DesktopSystemProxy, TheUsersRecordGoesOutAndComesBackAsItWas) {
  RecordingSettings settings(true);
  settings.values = {1, "corp.example:3128", "intranet.*"};
  DesktopSystemProxy proxy(settings);

  const Json before = proxy.enable("127.0.0.1", 12080);
  EXPECT_EQ(before.at("ProxyServer"), "corp.example:3128");
  EXPECT_EQ(before.at("ProxyEnable"), 1);
  EXPECT_EQ(proxy.local_target(), 12080);
  EXPECT_THAT(settings.values.bypass, HasSubstr("192.168.*"));

  proxy.restore(before);
  EXPECT_EQ(settings.values, (platform::ProxyValues{1, "corp.example:3128", "intranet.*"}));

  proxy.restore(Json::object());
  EXPECT_EQ(settings.values, platform::ProxyValues{});
  proxy.restore(Json());
  EXPECT_EQ(settings.values, platform::ProxyValues{});
}

TEST(DesktopSystemProxy, ADesktopWithoutSettingsRefusesAndWritesNothing) {
  RecordingSettings settings(false);
  DesktopSystemProxy proxy(settings);
  EXPECT_FALSE(proxy.available());
  try {
    (void)proxy.enable("127.0.0.1", 12080);
    FAIL() << "enable() went through";
  } catch (const connector::SystemProxyUnavailable& e) {
    EXPECT_THAT(e.what(), HasSubstr("«только браузер» (прокси 127.0.0.1:12080)"));
  }
  EXPECT_EQ(settings.writes, 0);
  EXPECT_EQ(proxy.snapshot().at("ProxyEnable"), 0);
}

}  // namespace
}  // namespace brisvane::cli
