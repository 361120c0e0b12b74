// The connector against the fake engine, on both systems (the lab runs it
// against the stand-in engine and real nodes, on Linux only): a start
// leaves a running engine of the folder's engine file, its record and the
// system proxy on its port; a second start replaces that engine; a stop
// ends it, gives the user's proxy settings back and removes the record.

#include "engine/connector.h"
#include "core/clock.h"
#include "core/endpoints.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/processes.h"
#include "harvest/parsers.h"
#include "platform/processes.h"
#include "support/engine_program.h"
#include "support/fake_system_proxy.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace brisvane::connector {
namespace {

namespace fs = std::filesystem;

TEST(ConnectorWithFakeEngine, StartReplaceAndStop) {
  testing::TempDir home;
  const paths::DataDir data = paths::DataDir::at(home.path() / "data");
  paths::ensure_dirs(data);
  fs::copy_file(testing::engine_program(), data.singbox_exe, fs::copy_options::overwrite_existing);
  Environment env = Environment::from_constants({});
  env.engine.version = "1.13.19";
  env.engine.exe_sha256 = hashing::sha256_file_hex(data.singbox_exe).value_or("");
  const Json user = testing::proxy_settings(1, "10.0.0.1:3128", "intranet;<local>");
  testing::MemorySystemProxy proxy(user);
  Connector connector(env, data, system_clock(), proxy, [] { return false; });
  const std::optional<Node> node =
      parsers::parse_uri("trojan://secret@203.0.113.7:443?sni=example.org#one", "https://lists.example/sub");
  ASSERT_TRUE(node.has_value());
  const std::uint16_t port = engine::free_ports(1).front();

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
  EXPECT_EQ(proxy.snapshot(), user);
  EXPECT_FALSE(fs::exists(data.state_file));
  EXPECT_EQ(connector.status()["running"], false);
}

}  // namespace
}  // namespace brisvane::connector
