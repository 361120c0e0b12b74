// The connector against the fake engine, on both systems (the lab runs it
// against the stand-in engine and real nodes, on Linux only): a start
// leaves a running engine of the folder's engine file, its record and the
// system proxy on its port; a second start replaces that engine; a stop
// ends it, gives the user's proxy settings back and removes the record.

#include "engine/connector.h"
#include "core/clock.h"
#include "core/endpoints.h"
#include "core/errors.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/processes.h"
#include "links/parsers.h"
#include "platform/processes.h"
#include "support/engine_program.h"
#include "support/fake_system_proxy.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::connector {
namespace {

namespace fs = std::filesystem;

// A data folder with the fake engine installed as its verified engine, and
// one node to connect to.
class ConnectorWithFakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ensure_dirs(data);
    fs::copy_file(testing::engine_program(), data.singbox_exe, fs::copy_options::overwrite_existing);
    env.engine.version = "1.13.19";
    env.engine.exe_sha256 = hashing::sha256_file_hex(data.singbox_exe).value_or("");
    node = parsers::parse_uri("trojan://secret@203.0.113.7:443?sni=example.org#one", "https://lists.example/sub");
    ASSERT_TRUE(node.has_value());
  }

  testing::TempDir home;
  const paths::DataDir data = paths::DataDir::at(home.path() / "data");
  Environment env = Environment::from_constants({});
  const Json user = testing::proxy_settings(1, "10.0.0.1:3128", "intranet;<local>");
  testing::MemoryProxySettings settings{user};
  sysproxy::SystemProxy proxy{settings};
  std::optional<Node> node;
  const std::uint16_t port = engine::free_ports(1).front();
};

TEST_F(ConnectorWithFakeEngine, StartReplaceAndStop) {
  Connector connector(env, data, system_clock(), proxy, [] { return false; });

  const Json first = connector.start({&*node, 1}, {.port = port});
  const auto pid = first["pid"].get<platform::ProcessId>();
  EXPECT_TRUE(platform::process_alive(pid));
  const std::optional<fs::path> image = platform::process_image_path(pid);
  ASSERT_TRUE(image.has_value());
  EXPECT_TRUE(fs::equivalent(*image, data.singbox_exe)) << image->string();
  EXPECT_EQ(proxy.local_target(), port);
  EXPECT_EQ(connector.status()["running"], true);
  EXPECT_TRUE(connector.stray_engines().empty());

  // The second start finds the first's record and replaces its engine.
  const Json second = connector.start({&*node, 1}, {.port = port});
  const auto replacement = second["pid"].get<platform::ProcessId>();
  EXPECT_NE(replacement, pid);
  EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(pid); }));
  EXPECT_EQ(second["previous_proxy"], user);

  EXPECT_TRUE(connector.stop());
  EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(replacement); }));
  EXPECT_EQ(settings.record(), user);
  EXPECT_FALSE(fs::exists(data.state_file));
  EXPECT_EQ(connector.status()["running"], false);
}

TEST_F(ConnectorWithFakeEngine, ADesktopWhoseProxyCannotBeSetRefusesProxyModeBeforeAnythingStarts) {
  settings.set_settable(false);
  Connector connector(env, data, system_clock(), proxy, [] { return false; });
  try {
    (void)connector.start({&*node, 1}, {.port = port});
    FAIL() << "a proxy-mode start went through";
  } catch (const SystemProxyUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("«только браузер» (расширение, прокси 127.0.0.1:" + std::to_string(port) + ")"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists(data.state_file));
  EXPECT_TRUE(connector.stray_engines().empty());

  // Browser-only needs no system proxy, and leaves the user's alone.
  const Json record = connector.start({&*node, 1}, {.port = port, .system_proxy = SystemProxyUse::Leave});
  EXPECT_EQ(record["system_proxy"], false);
  EXPECT_TRUE(connector.stop());
  EXPECT_EQ(settings.writes(), 0);
  EXPECT_EQ(settings.record(), user);
}

}  // namespace
}  // namespace brisvane::connector
