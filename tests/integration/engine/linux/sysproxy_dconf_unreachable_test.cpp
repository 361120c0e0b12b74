// The system proxy over dconf when dconf's service cannot be reached (no
// session bus): GSettings takes the writes and dconf drops them later, so
// the failure shows only when the values are read back. The bus address
// and the settings folders point into a temporary folder where nothing
// listens; the desktop's own settings are never reached.

#include "platform/desktop/linux/gnome_proxy.h"

#include "engine/sysproxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace brisvane::sysproxy {
namespace {

namespace fs = std::filesystem;

fs::path make_sandbox() {
  char pattern[] = "/tmp/brisvane-dconf-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "config");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "dconf", 1);
  ::unsetenv("DISPLAY");  // no bus of an X session to start either
  return root;
}

// Made before GIO reads any of the variables (the first GSettings call).
fs::path sandbox;

TEST(DconfUnreachable, AWriteThatDconfDropsIsAFailureAndLeavesTheSettingsAsTheyWere) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "dconf's and GDBus's threads synchronise inside GLib, which ThreadSanitizer does not see";
#endif
  sandbox = make_sandbox();
  const std::unique_ptr<platform::ProxySettings> settings =
      platform::gnome_proxy_settings("/usr/share/glib-2.0/schemas");
  ASSERT_TRUE(settings->settable());
  SystemProxy proxy(*settings);
  const Settings before = proxy.snapshot();

  EXPECT_THROW((void)proxy.enable("127.0.0.1", 12080), std::system_error);
  EXPECT_EQ(proxy.snapshot(), before);
  EXPECT_EQ(proxy.local_target(), std::nullopt);

  std::error_code ec;
  fs::remove_all(sandbox, ec);
}

}  // namespace
}  // namespace brisvane::sysproxy
