// brisvane connect, status and disconnect as a user runs them, through
// brisvane-lab against a lab world: the engine installed by setup from the
// world's release archive, a results cache of the world's nodes, the
// connection on port 12080 (so this test runs alone), each command its own
// process.

#include "connector_lab.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/state.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace brisvane::lab {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t PORT = 12080;

testing::ProgramRun lab_command(const LabWorld& world, const fs::path& home, std::vector<std::string> args) {
  args.insert(args.begin(), {"--world", world.description_file().string()});
  return testing::run_program(testing::build_program("brisvane-lab"), args,
                              {.environment = {{"BRISVANE_HOME", home.string()}}, .input = std::nullopt});
}

// What a scan of the world would have cached: its working nodes alive, in
// the order of their ids, each with the exit and country it really has;
// the dead ones dead.
void cache_results(const LabDescription& lab, const fs::path& file) {
  std::vector<Result> results;
  double latency = 100;
  for (const LabNode& node : lab.nodes) {
    const std::optional<Node> read = parsers::parse_uri(node.link, node.source);
    if (!read) {
      continue;
    }
    Result result = Result::for_node(*read);
    result.alive = node.fault == "none";
    if (result.alive) {
      result.latency_ms = latency;
      latency += 10;
      result.exit_ip = node.expect.exit_ip.value_or("");
      result.country = node.expect.country.value_or("");
    } else {
      result.error = "ConnectError: lab";
    }
    results.push_back(std::move(result));
  }
  state::save_results(results, file, system_clock());
}

TEST(ConnectCommand, BrowserOnlyConnectionThroughThePoolStatusAndDisconnect) {
  LabWorldOptions options;
  options.nodes = 24;
  LabWorld world(options);
  const LabDescription& lab = world.description();
  const testing::TempDir home;
  const paths::DataDir data = paths::DataDir::at(home.path());

  const testing::ProgramRun setup = lab_command(world, home.path(), {"setup"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  files::write_file(data.settings_file, R"({"mode": "tun", "top": 3, "tun_default_applied": true})");
  cache_results(lab, data.cache_file);

  const testing::ProgramRun connect = lab_command(world, home.path(), {"connect", "--browser-only"});
  ASSERT_EQ(connect.exit_code, 0) << connect.err;
  // The cached results lack the newer marks: the candidates are re-tested
  // first, and success is told only after traffic passed twice.
  EXPECT_NE(connect.out.find("Проверил узлы из кеша на порты и доступ к сайтам\n"), std::string::npos) << connect.out;
  EXPECT_NE(connect.out.find("Подключено: трафик дважды прошёл через пул из 3 узлов.\n"), std::string::npos)
      << connect.out;
  EXPECT_NE(connect.out.find("http://127.0.0.1:12080"), std::string::npos) << connect.out;
  const std::optional<std::string> log = files::read_file(data.app_log);
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("подключено, трафик устойчив через пул из 3 узлов"), std::string::npos);

  // The pool: the settings' three best, whose exits the geolocation
  // stand-in names for a request that left through one of them.
  const Json record = state::load_session(data.state_file);
  ASSERT_EQ(record["nodes"].size(), 3U);
  std::set<std::string> exits;
  for (const Json& entry : record["nodes"]) {
    const LabNode* node = lab_node_of(lab, entry["endpoint"].get<std::string>());
    ASSERT_NE(node, nullptr) << entry;
    exits.insert(node->expect.exit_ip.value_or("?"));
  }
  EXPECT_EQ(status_through(PORT, lab.env.health_url), 204);
  const std::optional<std::string> exit = exit_through(lab, PORT);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exits.contains(*exit)) << *exit;
  EXPECT_NE(*exit, lab.home_address);
  // Browser-only: the system proxy stays the user's.
  EXPECT_FALSE(fs::exists(home.path() / "lab-system-proxy.json"));

  const testing::ProgramRun status = lab_command(world, home.path(), {"status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const std::optional<Json> object = parse_json(status.out);
  ASSERT_TRUE(object.has_value()) << status.out;
  EXPECT_EQ((*object)["running"], true);
  EXPECT_EQ((*object)["port"], PORT);
  EXPECT_EQ((*object)["mode"], "proxy");
  EXPECT_EQ((*object)["system_proxy"], false);
  EXPECT_EQ((*object)["proxy_url"], "http://127.0.0.1:12080");
  const testing::ProgramRun text = lab_command(world, home.path(), {"status"});
  EXPECT_TRUE(text.out.starts_with("Подключено.\n")) << text.out;

  const testing::ProgramRun disconnect = lab_command(world, home.path(), {"disconnect"});
  ASSERT_EQ(disconnect.exit_code, 0) << disconnect.err;
  EXPECT_FALSE(fs::exists(data.state_file));
  const auto pid = record["pid"].get<platform::ProcessId>();
  EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(pid); }));
  EXPECT_EQ(status_through(PORT, lab.env.health_url, 2.0), std::nullopt);
  const testing::ProgramRun after = lab_command(world, home.path(), {"status"});
  EXPECT_EQ(after.out, "Не подключено.\n");
  const testing::ProgramRun again = lab_command(world, home.path(), {"disconnect"});
  EXPECT_EQ(again.out, "Нечего отключать: подключения нет.\n");
}

}  // namespace
}  // namespace brisvane::lab
