// The system proxy over GNOME's real settings store: dconf, through a
// dconf service on a session bus of the test's own, writing into a
// temporary XDG_CONFIG_HOME. The desktop's own bus and settings are never
// reached: every variable that leads to them points into the sandbox before
// GIO starts.

#include "platform/desktop/linux/gnome_proxy.h"

#include "engine/sysproxy.h"
#include "platform/child_process.h"
#include "support/run_program.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace brisvane::sysproxy {
namespace {

namespace fs = std::filesystem;

const fs::path SYSTEM_SCHEMAS = "/usr/share/glib-2.0/schemas";

fs::path make_sandbox() {
  char pattern[] = "/tmp/brisvane-dconf-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "config");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "bus").string()).c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "dconf", 1);
  return root;
}

// Made before GIO reads any of the variables (the first GSettings call).
fs::path sandbox;
// The test's session bus; see SetUpTestSuite.
platform::ChildProcess* bus = nullptr;

class DconfProxy : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "dconf's and GDBus's threads synchronise inside GLib, which ThreadSanitizer does not see";
#endif
  }

  static void SetUpTestSuite() {
#ifdef __SANITIZE_THREAD__
    return;
#endif
    ASSERT_TRUE(fs::exists("/usr/libexec/dconf-service")) << "dconf-service is missing (scripts/install-deps.sh)";
    sandbox = make_sandbox();
    // Never ended before the process: GIO ends a process whose session bus
    // goes away. The bus dies with the test process, as every child of ours.
    bus = new platform::ChildProcess(platform::start_process(
        "/usr/bin/dbus-daemon",
        {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + (sandbox / "bus").string()}));
    ASSERT_TRUE(testing::wait_until([] { return fs::exists(sandbox / "bus"); }));
  }

  // What another program of the session reads.
  static std::string gsettings_get(const std::string& schema, const std::string& key) {
    const testing::ProgramRun run = testing::run_program("/usr/bin/gsettings", {"get", schema, key});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }
};

TEST_F(DconfProxy, OtherProgramsSeeTheProxyOnAndTheUsersSettingsBack) {
  const std::unique_ptr<platform::ProxySettings> settings = platform::gnome_proxy_settings(SYSTEM_SCHEMAS);
  ASSERT_TRUE(settings->settable());
  SystemProxy proxy(*settings);
  proxy.restore(Settings{1, "http=proxy.corp:3128", "localhost;*.corp"});
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'\n");

  const Settings before = proxy.enable("127.0.0.1", 12080);
  EXPECT_EQ(before, (Settings{1, "http=proxy.corp:3128", "localhost;*.corp"}));
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.https", "host"), "'127.0.0.1'\n");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.socks", "port"), "12080\n");
  EXPECT_TRUE(fs::exists(sandbox / "config" / "dconf" / "user"));

  proxy.restore(before);
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "host"), "'proxy.corp'\n");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.https", "host"), "''\n");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '*.corp']\n");
  EXPECT_EQ(proxy.snapshot(), before);
  std::error_code ec;
  fs::remove_all(sandbox, ec);
}

}  // namespace
}  // namespace brisvane::sysproxy
