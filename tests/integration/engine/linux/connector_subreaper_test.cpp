// An engine left without a record where a reaper of orphans runs (systemd
// --user in a desktop session): its parent is that reaper, alive, and yet
// the engine is a stray, which the next start ends instead of finding its
// port taken.

#include "core/clock.h"
#include "core/paths.h"
#include "engine/config.h"
#include "engine/config_files.h"
#include "engine/connector.h"
#include "engine/processes.h"
#include "links/parsers.h"
#include "platform/child_process.h"
#include "platform/processes.h"
#include "support/engine_program.h"
#include "support/fake_system_proxy.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace brisvane::connector {
namespace {

TEST(StrayUnderASubreaper, IsEndedByTheNextStart) {
  const testing::TempDir home;
  const paths::DataDir data = paths::DataDir::at(home.path() / "data");
  Environment env;
  env.engine = testing::install_engine(data, testing::build_program("brisvane-fake-engine"));
  const std::uint16_t port = engine::free_ports(1).front();
  // What a start killed before its first record leaves: the working
  // configuration, and its engine serving the port.
  engine::write_working_config(engine::blocking_config(port), data.active_config_file);
  platform::ChildProcess reaper =
      platform::start_process(testing::build_program("brisvane-subreaper"),
                              {paths::to_utf8(data.singbox_exe), "run", "-c", paths::to_utf8(data.active_config_file)});
  std::optional<platform::ProcessEntry> stray;
  ASSERT_TRUE(testing::wait_until([&] {
    for (const platform::ProcessEntry& entry : platform::list_processes()) {
      if (entry.parent_pid == reaper.pid() && entry.name == data.singbox_exe.filename() &&
          platform::process_alive(entry.pid)) {
        stray = entry;
      }
    }
    return stray.has_value();
  }));

  testing::MemoryProxySettings settings;
  sysproxy::SystemProxy proxy(settings);
  Connector connector(env, data, system_clock(), proxy, [] { return false; });
  EXPECT_EQ(connector.stray_engines(), std::vector<platform::ProcessId>{stray->pid});

  const std::optional<Node> node = parsers::parse_uri("trojan://secret@203.0.113.7:443?sni=example.org#one");
  ASSERT_TRUE(node.has_value());
  const Json record = connector.start({&*node, 1}, {.port = port});
  EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(stray->pid); }));
  EXPECT_EQ(connector.status()["running"], true);
  EXPECT_TRUE(connector.stop());
  EXPECT_TRUE(platform::process_alive(reaper.pid()));
}

}  // namespace
}  // namespace brisvane::connector
