#include "engine/sysproxy.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brisvane::sysproxy {
namespace {

// The desktop's settings in memory; every write is kept.
class FakeSettings final : public platform::ProxySettings {
 public:
  // Drives settable(), read() and write() together, so a test flips one flag to model a desktop
  // that has no proxy settings at all.
  bool settable_now = true;
  bool fail_writes = false;
  Settings stored;
  std::vector<Settings> writes;

  [[nodiscard]] bool settable() const override { return settable_now; }
  [[nodiscard]] Settings read() override { return settable_now ? stored : Settings{}; }
  void write(const Settings& values) override {
    // A logic_error, not the system_error used below, so a caller that skipped the settable()
    // check stands out from an ordinary write failure.
    if (!settable_now) {
      throw std::logic_error("write on a desktop without settings");
    }
    if (fail_writes) {
      throw std::system_error(EACCES, std::generic_category(), "закрыто политикой");
    }
    // Reached after both throws, so a refused write leaves stored and writes as they were.
    stored = values;
    writes.push_back(values);
  }
  [[nodiscard]] std::string bypass_list(std::string_view windows_form) const override {
    // The visible wrapper shows whether a bypass list went through this conversion: enable's list
    // does, a restored one does not.
    return "native(" + std::string(windows_form) + ")";
  }
};

TEST(LocalPort, NamesOnlyAProxyInForceOnThisComputer) {
  struct Case {
    std::uint32_t enable;
    std::string server;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {1, "127.0.0.1:12080", 12080},
      {1, "http=127.0.0.1:8080;https=127.0.0.1:8080", 8080},
      {1, "[::1]:3128", 3128},
      {1, "localhost:3128", 3128},
      {1, "localhost:abc", std::nullopt},
      {1, "10.0.0.1:3128", std::nullopt},
      {0, "127.0.0.1:12080", std::nullopt},
      {2, "127.0.0.1:12080", std::nullopt},  // GNOME's automatic configuration: the hosts are not in force
      {1, "http://127.0.0.1:8080", std::nullopt},
      {1, "ftp=10.0.0.1:21 socks=127.0.0.1:1080", 1080},  // blanks separate entries too
      {1, "10.0.0.1:3128;;localhost:9000;127.0.0.1:9001", 9000},
      {1, "127.0.0.1:", std::nullopt},
      {1, "127.0.0.1:65536", std::nullopt},
      {1, "127.0.0.1:99999999999999999999", std::nullopt},
      {1, "LOCALHOST:3128", std::nullopt},
      {1, "127.0.0.1", std::nullopt},
      {1, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_port({c.enable, c.server, ""}), c.port) << c.enable << " " << c.server;
  }
}

TEST(SystemProxy, EnableWritesTheLocalProxyAndReturnsTheSettingsBefore) {
  FakeSettings desktop;
  desktop.stored = {1, "127.0.0.1:12080", "old"};  // already ours: still handed back as it was
  SystemProxy proxy(desktop);

  const Settings before = proxy.enable("127.0.0.1", 12081);

  EXPECT_EQ(before, (Settings{1, "127.0.0.1:12080", "old"}));
  ASSERT_EQ(desktop.writes.size(), 1U);
  // Address and port are joined with a colon, and all three values arrive in a single write.
  EXPECT_EQ(desktop.writes[0], (Settings{1, "127.0.0.1:12081", "native(" + std::string(DEFAULT_BYPASS) + ")"}));
  EXPECT_EQ(proxy.local_target(), 12081);
}

TEST(SystemProxy, RestoreWritesTheRecordBackOrSwitchesOff) {
  FakeSettings desktop;
  desktop.stored = {1, "127.0.0.1:12080", "x"};
  SystemProxy proxy(desktop);

  // A given record is written back verbatim, bypass list included.
  proxy.restore(Settings{1, "proxy.corp:3128", "*.corp"});
  EXPECT_EQ(desktop.stored, (Settings{1, "proxy.corp:3128", "*.corp"}));

  proxy.restore();
  EXPECT_EQ(desktop.stored, (Settings{0, "", ""}));
  // An empty JSON object reads as "off", so a lost record still ends with the proxy switched off.
  // The third write happens even though nothing changes.
  proxy.restore(from_json(Json::object()));
  EXPECT_EQ(desktop.writes.size(), 3U);
  EXPECT_EQ(desktop.stored, (Settings{0, "", ""}));
}

TEST(SystemProxy, WriteFailuresReachTheCaller) {
  FakeSettings desktop;
  desktop.fail_writes = true;
  SystemProxy proxy(desktop);
  EXPECT_THROW((void)proxy.enable("127.0.0.1", 12080), std::system_error);
  EXPECT_THROW(proxy.restore(), std::system_error);
}

TEST(SystemProxy, ADesktopWithoutSettingsRefusesToEnableAndChangesNothing) {
  FakeSettings desktop;
  desktop.settable_now = false;
  SystemProxy proxy(desktop);

  EXPECT_FALSE(proxy.available());
  EXPECT_EQ(proxy.snapshot(), (Settings{0, "", ""}));
  EXPECT_EQ(proxy.local_target(), std::nullopt);
  // A try block instead of EXPECT_THROW, because the message and the error kind are inspected too.
  // Another exception type would escape the catch and fail the test.
  try {
    (void)proxy.enable("127.0.0.1", 12080);
    FAIL() << "enable() went through";
  } catch (const SystemProxyUnavailable& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("только браузер"), std::string::npos) << message;
    EXPECT_NE(message.find("TUN"), std::string::npos) << message;
    EXPECT_EQ(error_kind(e), "SystemProxyUnavailable");
  }
  // Nothing of ours can be in force there, so there is nothing to give back.
  EXPECT_NO_THROW(proxy.restore(Settings{1, "127.0.0.1:12080", ""}));
  // The fake's write() throws in this state, so the quiet restore above means no write got
  // through.
  EXPECT_TRUE(desktop.writes.empty());
}

TEST(Record, TravelsAsJsonWithExactlyItsThreeMembers) {
  const Settings settings{1, "http=proxy:3128;https=proxy:3129", "localhost;<local>"};
  const Json record = to_json(settings);
  // Compared as exact text, so member order and the spacing after colons and commas are part of
  // the expectation.
  EXPECT_EQ(
      dump_json(record),
      R"({"ProxyEnable": 1, "ProxyServer": "http=proxy:3128;https=proxy:3129", "ProxyOverride": "localhost;<local>"})");
  EXPECT_EQ(from_json(*parse_json(dump_json(record))), settings);
}

TEST(Record, MembersOfTheWrongTypeReadAsOff) {
  struct Case {
    const char* json;
    Settings settings;
  };
  // Each member is judged separately: a bad ProxyEnable becomes 0 while "a:1" beside it survives.
  // Neither true nor 1.0 counts as an integer, 4294967295 is the largest value kept, and 2 is not
  // folded into 1.
  const std::vector<Case> cases = {
      {R"({})", {0, "", ""}},
      {R"(null)", {0, "", ""}},
      {R"([1, "a", "b"])", {0, "", ""}},
      {R"({"ProxyEnable": "1", "ProxyServer": 5, "ProxyOverride": null})", {0, "", ""}},
      {R"({"ProxyEnable": true, "ProxyServer": "a:1"})", {0, "a:1", ""}},
      {R"({"ProxyEnable": 1.0, "ProxyOverride": "x"})", {0, "", "x"}},
      {R"({"ProxyEnable": -1})", {0, "", ""}},
      {R"({"ProxyEnable": 4294967296})", {0, "", ""}},
      {R"({"ProxyEnable": 4294967295})", {4294967295U, "", ""}},
      {R"({"ProxyEnable": 2, "ProxyServer": "http=h:1"})", {2, "http=h:1", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_json(*parse_json(c.json)), c.settings) << c.json;
  }
}

}  // namespace
}  // namespace brisvane::sysproxy
