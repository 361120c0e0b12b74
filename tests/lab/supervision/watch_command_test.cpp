// brisvane watch as a user runs it, through brisvane-lab against a lab
// world, on the real port 12080 (so these tests run alone): a failover when
// the control channel kills the pool, Ctrl-C giving the proxy back, and a
// block that outlives a watch killed with SIGKILL and is lifted by the next.

#include "supervision_lab.h"
#include "world_suite.h"

#include "core/files.h"
#include "core/state.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace brisvane::lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t PORT = 12080;

class WatchCommand : public WorldSuite<WatchCommand> {
 public:
  static LabWorldOptions world_options() { return sized(40); }

 protected:
  void SetUp() override {
    const testing::ProgramRun setup = lab_command({"setup"});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    files::write_file(data_.settings_file, R"({"top": 2, "kill_switch": true, "auto_rescan": false})");
  }
  void TearDown() override {
    watch_.reset();
    (void)lab_command({"disconnect"});
    WorldSuite::TearDown();
  }

  static const LabDescription& lab() { return world_->description(); }
  static std::vector<const LabNode*> first(std::size_t count) {
    std::vector<const LabNode*> nodes = lab().with_fault("none");
    nodes.resize(std::min(count, nodes.size()));
    return nodes;
  }
  void cache(const std::vector<const LabNode*>& nodes) {
    std::vector<Result> results;
    double latency = 100;
    for (const LabNode* node : nodes) {
      results.push_back(lab_result(*node, latency += 10));
    }
    state::save_results(results, data_.cache_file, system_clock());
  }
  testing::ProgramRun lab_command(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--world", world_->description_file().string()});
    return testing::run_program(testing::build_program("brisvane-lab"), args,
                                {.environment = {{"BRISVANE_HOME", home_.path().string()}}, .input = std::nullopt});
  }
  // `brisvane-lab watch --browser-only` in a process group of its own, as a
  // shell runs a foreground job; checks every second.
  void start_watch() {
    ChildOptions options;
    options.argv = {testing::build_program("brisvane-lab").string(),
                    "--world",
                    world_->description_file().string(),
                    "--watch-interval",
                    "1",
                    "watch",
                    "--browser-only"};
    options.output = Output::File;
    options.output_file = output_file_;
    options.environment = {{"BRISVANE_HOME", home_.path().string()}};
    options.own_group = true;
    watch_ = std::make_unique<ChildProcess>(options);
  }
  [[nodiscard]] std::string output() const { return files::read_file(output_file_).value_or(""); }
  // Until the watch prints `text`; false at once when it ended first.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = 90s) const {
    (void)testing::wait_until([&] { return !watch_->running() || output().find(text) != std::string::npos; }, limit);
    return output().find(text) != std::string::npos;
  }
  [[nodiscard]] Json session() const { return state::load_session(data_.state_file); }
  [[nodiscard]] std::vector<const LabNode*> pool_nodes() const {
    std::vector<const LabNode*> nodes;
    for (const Json& entry : session().value("nodes", Json::array())) {
      nodes.push_back(lab_node_of(lab(), entry.value("endpoint", "")));
    }
    return nodes;
  }

  testing::TempDir home_;
  paths::DataDir data_ = paths::DataDir::at(home_.path());
  fs::path output_file_ = home_.path() / "watch.out";
  std::unique_ptr<ChildProcess> watch_;
};

TEST_F(WatchCommand, MovesToAnotherPoolWhenTheControlChannelKillsTheCurrentOne) {
  cache(first(8));
  start_watch();
  ASSERT_TRUE(wait_for_output("Слежу за подключением")) << output();
  EXPECT_NE(output().find("Подключено: трафик дважды прошёл через пул из 2 узлов."), std::string::npos) << output();
  const std::vector<const LabNode*> before = pool_nodes();
  ASSERT_EQ(before.size(), 2U);
  for (const LabNode* node : before) {
    (void)world_->kill_node(node->id);
  }

  ASSERT_TRUE(wait_for_output("Узлы отвалились — переключился на ")) << output();
  for (const LabNode* node : pool_nodes()) {
    EXPECT_TRUE(std::find(before.begin(), before.end(), node) == before.end()) << node->id;
  }
  EXPECT_EQ(status_through(PORT, lab().env.health_url), 204);

  // Ctrl-C as the terminal sends it: to the whole group.
  ASSERT_EQ(::kill(-watch_->pid(), SIGINT), 0);
  ASSERT_TRUE(watch_->wait(20s)) << output();
  ASSERT_TRUE(watch_->status().has_value());
  EXPECT_TRUE(WIFEXITED(*watch_->status()) && WEXITSTATUS(*watch_->status()) == 0) << watch_->status_text();
  EXPECT_NE(output().find("Отключено"), std::string::npos) << output();
  EXPECT_FALSE(fs::exists(data_.state_file));
  EXPECT_TRUE(testing::wait_until([&] { return engines_of(data_).empty(); }));
}

TEST_F(WatchCommand, ABlockOutlivesAKilledWatchAndTheNextOneLiftsIt) {
  const std::vector<const LabNode*> cached = first(4);
  cache(cached);
  start_watch();
  ASSERT_TRUE(wait_for_output("Слежу за подключением")) << output();
  for (const LabNode* node : cached) {
    (void)world_->kill_node(node->id);
  }
  ASSERT_TRUE(wait_for_output("интернет перекрыт, чтобы не выдать настоящий IP")) << output();

  ASSERT_EQ(::kill(watch_->pid(), SIGKILL), 0);
  ASSERT_TRUE(watch_->wait(10s));
  // The blocking engine stays: traffic through the port is refused, and
  // nothing reaches the canary.
  const Json blocked = session();
  EXPECT_EQ(blocked["blocking"], true);
  const auto pid = blocked["pid"].get<platform::ProcessId>();
  EXPECT_TRUE(platform::process_alive(pid));
  world_->reset_canary();
  EXPECT_NE(status_through(PORT, lab().canary_url, 3.0), std::optional<int>(200));
  EXPECT_TRUE(world_->canary_requests().empty());

  // The next watch keeps the block it finds, and lifts it once nodes live.
  fs::remove(output_file_);
  start_watch();
  ASSERT_TRUE(wait_for_output("Интернет перекрыт блокировкой")) << output();
  EXPECT_EQ(session()["pid"], blocked["pid"]);
  for (const LabNode* node : cached) {
    (void)world_->revive_node(node->id);
  }
  ASSERT_TRUE(wait_for_output("Живые узлы нашлись — блокировка снята, VPN снова работает")) << output();
  EXPECT_EQ(status_through(PORT, lab().canary_url), 200);
  EXPECT_FALSE(platform::process_alive(pid));
}

}  // namespace
}  // namespace brisvane::lab
