// The batch harness against real engine processes: the fake engine behind a
// wrapper that records every check and run (brisvane-batch-engine), with a
// scripted node check in place of the real one, so that what is tested is
// the harness itself: parts, the engine's check, halving, limits, one result
// per node, an engine that dies, cancellation and failures of the
// machinery. The reachability pre-filter runs against loopback listeners and
// a scripted name lookup.

#include "async/cancelled.h"
#include "async/run_blocking.h"
#include "async/semaphore.h"
#include "async/sleep.h"
#include "async/task_group.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"
#include "links/parsers.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "scan/tester.h"
#include "scan/tester_batch.h"
#include "support/environment.h"
#include "support/os_files.h"
#include "support/process_log.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::tester {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string host_of(const std::string& server) {
  return server.find(':') != std::string::npos ? "[" + server + "]" : server;
}

Node trojan(const std::string& server, int port = 443) {
  std::optional<Node> node = parsers::parse_uri("trojan://pw@" + host_of(server) + ":" + std::to_string(port) +
                                                "?security=tls&sni=example.org#" + server);
  EXPECT_TRUE(node.has_value()) << server;
  return node.value_or(Node{});
}

// A shadowsocks method the engine does not know: its check names the node.
Node bad_method(const std::string& server) {
  std::optional<Node> node = parsers::parse_uri("ss://YmYtY2ZiOnB3@" + server + ":8388#" + server);
  EXPECT_TRUE(node.has_value()) << server;
  return node.value_or(Node{});
}

Node hysteria(const std::string& server, int port) {
  std::optional<Node> node =
      parsers::parse_uri("hysteria2://pw@" + server + ":" + std::to_string(port) + "?sni=example.org#hy-" + server);
  EXPECT_TRUE(node.has_value()) << server;
  return node.value_or(Node{});
}

std::vector<Node> numbered(int count) {
  std::vector<Node> nodes;
  for (int i = 0; i < count; ++i) {
    nodes.push_back(trojan("n" + std::to_string(i) + ".test"));
  }
  return nodes;
}

std::vector<std::string> names_of(const std::vector<Result>& results) {
  std::vector<std::string> names;
  for (const Result& result : results) {
    names.push_back(result.name);
  }
  return names;
}

// What the scripted check saw and does. It behaves by the node's server:
// "throws.test" fails, "waits*" waits until cancelled ("waits-grouped*" in
// a group of its own, as the real check waits for its concurrent three
// checks), "kills.test" kills the batch's engine once `reported_before_kill`
// results are in (and, with `squat`, listens on its freed port as another
// program would), "late*" answers only after that; the others answer at
// once (after `takes`).
struct Script {
  std::mutex mutex;
  std::map<std::string, std::uint16_t> port_of;
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  std::atomic<int> reported{0};
  std::atomic<bool> killed{false};
  int reported_before_kill = 0;
  bool squat = false;
  std::function<platform::ProcessId(std::uint16_t port)> engine_on;  // the run engine serving a port
  std::chrono::milliseconds takes{0};
  asio::io_context squatting;
  std::optional<asio::ip::tcp::acceptor> squatter;  // what listens on the killed engine's port
  bool squatted = false;
};

struct Active {
  explicit Active(Script& script_in) : script(script_in) {
    const int now = ++script.active;
    int seen = script.peak.load();
    while (now > seen && !script.peak.compare_exchange_weak(seen, now)) {
    }
  }
  ~Active() { --script.active; }
  Script& script;
};

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool refuses(std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  return ec == asio::error::connection_refused;
}

// Until the engine has ended and its port refuses: under wine a process
// counts as ended a moment before its sockets are closed.
void kill_and_wait(platform::ProcessId pid, std::uint16_t port) {
  ASSERT_EQ(platform::terminate_process(pid), 0);
  EXPECT_TRUE(testing::wait_until([pid, port] { return !platform::process_alive(pid) && refuses(port); }));
}

asio::awaitable<void> until(std::function<bool()> holds) {
  while (!holds()) {
    const std::chrono::milliseconds pause(2);
    co_await async::sleep(system_clock(), pause);
  }
}

asio::awaitable<void> sleep_forever() {
  const std::chrono::hours forever(1);
  co_await async::sleep(system_clock(), forever);
}

asio::awaitable<Result> scripted(Script& script, std::string proxy, Node node, async::Semaphore& slots) {
  const async::Semaphore::Permit permit = co_await slots.acquire();
  const Active active(script);
  const auto port = static_cast<std::uint16_t>(std::stoi(proxy.substr(proxy.rfind(':') + 1)));
  {
    std::lock_guard lock(script.mutex);
    script.port_of[node.server] = port;
  }
  Result result = blank_result(node, system_clock());
  result.alive = true;
  result.latency_ms = 10.0;
  if (node.server == "throws.test") {
    throw ValueError("сценарий сломался");
  }
  if (starts_with(node.server, "waits-grouped")) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    async::TaskGroup group(executor);
    group.spawn(sleep_forever());
    co_await group.wait();
  } else if (starts_with(node.server, "waits")) {
    const std::chrono::hours forever(1);
    co_await async::sleep(system_clock(), forever);
  }
  if (node.server == "kills.test") {
    const std::function<bool()> reported = [&script] { return script.reported >= script.reported_before_kill; };
    co_await until(reported);
    kill_and_wait(script.engine_on(port), port);
    if (script.squat) {
      boost::system::error_code ec;
      script.squatter.emplace(script.squatting);
      script.squatter->open(asio::ip::tcp::v4(), ec);
      script.squatter->set_option(asio::socket_base::reuse_address(true), ec);
      script.squatter->bind({asio::ip::address_v4::loopback(), port}, ec);
      script.squatter->listen(asio::socket_base::max_listen_connections, ec);
      script.squatted = !ec && !refuses(port);
    }
    script.killed = true;
  }
  if (starts_with(node.server, "late")) {
    const std::function<bool()> killed = [&script] { return script.killed.load(); };
    co_await until(killed);
  }
  if (script.takes.count() > 0) {
    const std::chrono::milliseconds takes = script.takes;
    co_await async::sleep(system_clock(), takes);
  }
  co_return result;
}

class BatchHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = testing::build_program("brisvane-batch-engine");
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    testing::set_environment(testing::TEMPORARY_FOLDER_VARIABLE, paths::to_utf8(temp_.path()));
    testing::unset_environment("XDG_RUNTIME_DIR");  // so that the user's own temporary folder lies in TMPDIR
    testing::set_environment("BRISVANE_BATCH_ENGINE_LOG", paths::to_utf8(temp_.path() / "engine.log"));
    script_.engine_on = [this](std::uint16_t port) { return run_on(port).value("pid", platform::ProcessId{0}); };
  }
  void TearDown() override {
    testing::unset_environment(testing::TEMPORARY_FOLDER_VARIABLE);
    testing::unset_environment("BRISVANE_BATCH_ENGINE_LOG");
  }

  [[nodiscard]] std::vector<Json> engine_log(const std::string& command) const {
    std::vector<Json> entries;
    std::ifstream in(temp_.path() / "engine.log");
    for (std::string line; std::getline(in, line);) {
      Json entry = Json::parse(line);
      if (entry.value("command", "") == command) {
        entries.push_back(std::move(entry));
      }
    }
    return entries;
  }
  [[nodiscard]] std::vector<Json> runs() const { return engine_log("run"); }
  [[nodiscard]] std::vector<Json> checks() const { return engine_log("check"); }
  // A run engine that ended without being stopped: another program took its
  // port between free_ports and the engine's bind, which the design allows
  // (its batch is halved). Loopback ports are shared with every test running
  // beside this one.
  [[nodiscard]] bool ended_by_itself(const Json& run) const {
    const std::vector<Json> ended = engine_log("run-ended");
    return std::any_of(ended.begin(), ended.end(), [&](const Json& entry) { return entry["pid"] == run["pid"]; });
  }
  [[nodiscard]] bool some_run_ended_by_itself() const { return !engine_log("run-ended").empty(); }
  // The newest run whose mixed inbounds include `port` (an empty object if none).
  [[nodiscard]] Json run_on(std::uint16_t port) const {
    const std::vector<Json> all = runs();
    for (auto run = all.rbegin(); run != all.rend(); ++run) {
      const Json& ports = (*run)["ports"];
      if (std::find(ports.begin(), ports.end(), Json(port)) != ports.end()) {
        return *run;
      }
    }
    return Json::object();
  }

  [[nodiscard]] std::vector<fs::path> temporary_files() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(platform::private_temp_directory(), ec)) {
      found.push_back(entry.path());
    }
    return found;
  }

  // run_once, made again from the start when another program took an
  // engine's port before it could listen (loopback ports are shared with
  // every test running beside this one): the design then halves that batch,
  // which no plan of these tests foresees. Three tries in all.
  std::vector<Result> run(const std::vector<Node>& nodes, const TestOptions& opts = {}, const fs::path& exe = {},
                          std::stop_token stop = {}) {
    for (int attempt = 1;; ++attempt) {
      std::vector<Result> results = run_once(nodes, opts, exe, stop);
      if (!some_run_ended_by_itself() || attempt == 3) {
        return results;
      }
      std::printf("an engine's port was taken by another program: the run is made again\n");
      start_over();
    }
  }

  void start_over() {
    fs::remove(temp_.path() / "engine.log");
    std::lock_guard lock(script_.mutex);
    script_.port_of.clear();
    script_.active = 0;
    script_.peak = 0;
    script_.reported = 0;
    script_.killed = false;
    script_.squat = false;
    script_.squatter.reset();
    script_.squatted = false;
    reported_.clear();
  }

  // test_all with the script, run on this thread; every progress call is
  // counted and must come on this thread.
  std::vector<Result> run_once(std::vector<Node> nodes, TestOptions opts, fs::path exe, std::stop_token stop) {
    const NodeCheck check = [this](net::HttpClient&, std::string proxy, Node node, const TestOptions&,
                                   async::Semaphore& slots) {
      return scripted(script_, std::move(proxy), std::move(node), slots);
    };
    const std::thread::id loop_thread = std::this_thread::get_id();
    const ProgressCb progress = [this, loop_thread](const Result& result) {
      EXPECT_EQ(std::this_thread::get_id(), loop_thread) << result.name;
      std::lock_guard lock(script_.mutex);
      reported_.push_back(result);
      ++script_.reported;
    };
    return async::run_blocking(
        test_all_with(check, exe.empty() ? exe_ : exe, std::move(nodes), opts, progress, env_, system_clock()), stop);
  }

  // Every node once among the results and once among the progress calls.
  void expect_one_result_each(const std::vector<Node>& nodes, const std::vector<Result>& results) {
    std::multiset<std::string> wanted;
    for (const Node& node : nodes) {
      wanted.insert(node.name);
    }
    const std::vector<std::string> names = names_of(results);
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), wanted);
    const std::vector<std::string> progressed = names_of(reported_);
    EXPECT_EQ(std::multiset<std::string>(progressed.begin(), progressed.end()), wanted);
  }

  // Each node was checked through the port that its engine's configuration
  // gave its outbound.
  void expect_own_ports() {
    std::lock_guard lock(script_.mutex);
    for (const Json& run : runs()) {
      if (ended_by_itself(run)) {
        continue;  // its nodes were checked again through the halves' engines
      }
      const Json& servers = run["servers"];
      for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto seen = script_.port_of.find(servers[i].get<std::string>());
        if (seen != script_.port_of.end()) {
          EXPECT_EQ(seen->second, run["ports"][i].get<int>()) << servers[i];
        }
      }
    }
  }

  fs::path exe_;
  testing::TempDir temp_;
  Script script_;
  std::vector<Result> reported_;
  Environment env_;
};

std::vector<std::size_t> sizes_of(const std::vector<Json>& entries) {
  std::vector<std::size_t> sizes;
  for (const Json& entry : entries) {
    sizes.push_back(entry["servers"].size());
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

// Each entry's nodes in one short word: "n3.test" is 3, a marked node its
// marker's first letter in capitals ("anon-refused.test" is A).
std::vector<std::string> servers_in_turn(const std::vector<Json>& entries) {
  std::vector<std::string> words;
  for (const Json& entry : entries) {
    std::string word;
    for (const Json& server : entry["servers"]) {
      const std::string name = server.get<std::string>();
      word += name[0] == 'n' ? name.substr(1, name.find('.') - 1)
                             : std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
    }
    words.push_back(word);
  }
  return words;
}

TEST_F(BatchHarness, AnEmptyListGivesNoResultsAndStartsNoEngine) {
  EXPECT_TRUE(run({}).empty());
  EXPECT_FALSE(fs::exists(temp_.path() / "engine.log"));
  EXPECT_TRUE(reported_.empty());
}

TEST_F(BatchHarness, PartsOf64ComeBackInPartOrderWithTheRefusedNodesFirst) {
  std::vector<Node> nodes = numbered(130);
  for (int refused : {17, 70, 129}) {
    nodes[refused] = bad_method("n" + std::to_string(refused) + ".test");
  }
  const std::vector<Result> results = run(nodes);

  std::vector<std::string> order;
  for (const auto& [first, refused, end] :
       {std::tuple{0, 17, 64}, std::tuple{64, 70, 128}, std::tuple{128, 129, 130}}) {
    order.push_back(nodes[refused].name);
    for (int i = first; i < end; ++i) {
      if (i != refused) {
        order.push_back(nodes[i].name);
      }
    }
  }
  EXPECT_EQ(names_of(results), order);
  for (const Result& result : results) {
    const bool refused = result.protocol == "shadowsocks";
    EXPECT_EQ(result.error, refused ? std::string(BAD_CONFIG) : "") << result.name;
    EXPECT_EQ(result.alive, !refused) << result.name;
  }
  expect_one_result_each(nodes, results);

  // Each part: one check naming its refused node, one that passes, one engine;
  // unless another program took an engine's port, when that batch is halved.
  if (some_run_ended_by_itself()) {
    std::printf("an engine's port was taken by another program: its batch was halved, the plan is not compared\n");
  } else {
    EXPECT_EQ(sizes_of(checks()), (std::vector<std::size_t>{1, 2, 63, 63, 64, 64}));
    EXPECT_EQ(sizes_of(runs()), (std::vector<std::size_t>{1, 63, 63}));
  }
  expect_own_ports();
  EXPECT_TRUE(temporary_files().empty());
}

TEST_F(BatchHarness, ARefusalThatNamesNoNodeHalvesTheBatchUntilTheCulpritIsAlone) {
  std::vector<Node> nodes = numbered(7);
  nodes[4] = trojan("anon-refused.test");
  TestOptions opts;
  opts.batch_size = 7;
  const std::vector<Result> results = run(nodes, opts);

  EXPECT_EQ(names_of(results), (std::vector<std::string>{"anon-refused.test", "n0.test", "n1.test", "n2.test",
                                                         "n3.test", "n5.test", "n6.test"}));
  EXPECT_EQ(results[0].error, BAD_CONFIG);
  // Cut at the lower half: 7 → 3 + 4, 4 → 2 + 2, 2 → 1 + 1, one after the
  // other; then one engine for the six.
  EXPECT_EQ(servers_in_turn(checks()), (std::vector<std::string>{"0123A56", "012", "3A56", "3A", "3", "A", "56"}));
  EXPECT_EQ(servers_in_turn(runs()), (std::vector<std::string>{"012356"}));
  expect_one_result_each(nodes, results);
}

TEST_F(BatchHarness, AnEngineThatNeverOpensItsLastPortIsHalvedAndALoneCulpritIsRefused) {
  std::vector<Node> nodes = numbered(5);
  nodes[2] = trojan("stalls.test");
  TestOptions opts;
  // The culprit's batches wait the whole limit; a good engine must start
  // within it on a busy machine (a sanitizer build starts slowly, a wine
  // one more slowly still).
  opts.startup_timeout = testing::under_wine() ? Seconds(3.0) : Seconds(1.0);
  const std::vector<Result> results = run(nodes, opts);

  EXPECT_EQ(names_of(results), (std::vector<std::string>{"n0.test", "n1.test", "stalls.test", "n3.test", "n4.test"}));
  for (const Result& result : results) {
    EXPECT_EQ(result.error, result.name == "stalls.test" ? std::string(BAD_CONFIG) : "") << result.name;
  }
  // 5 fails → 2 + 3; the half with the culprit fails → 1 + 2. Each try goes
  // through the engine's check again, and all hold the part's one permit.
  EXPECT_EQ(servers_in_turn(runs()), (std::vector<std::string>{"01S34", "01", "S34", "S", "34"}));
  EXPECT_EQ(servers_in_turn(checks()), servers_in_turn(runs()));
  for (const Json& run : runs()) {
    EXPECT_EQ(run["live_runs"], 1) << run;
    EXPECT_FALSE(platform::process_alive(run["pid"].get<platform::ProcessId>())) << run;
  }
  expect_one_result_each(nodes, results);
  EXPECT_TRUE(temporary_files().empty());
}

TEST_F(BatchHarness, ACheckThatFailsGivesItsNodeTheFailuresKindAndMessage) {
  const std::vector<Node> nodes = {trojan("n0.test"), trojan("throws.test"), trojan("n2.test")};
  const std::vector<Result> results = run(nodes);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1].error, "ValueError: сценарий сломался");
  EXPECT_FALSE(results[1].alive);
  EXPECT_FALSE(results[1].latency_ms.has_value());
  EXPECT_TRUE(results[0].alive);
  EXPECT_TRUE(results[2].alive);
  expect_one_result_each(nodes, results);
}

TEST_F(BatchHarness, EnginesAndActiveChecksStayWithinTheRunsLimits) {
  // Four slots and batches of two: two engines' worth of checks plus one, three engines at once.
  TestOptions opts;
  opts.concurrency = 4;
  opts.batch_size = 2;
  script_.takes = 20ms;
  const std::vector<Node> nodes = numbered(20);
  const std::vector<Result> results = run(nodes, opts);

  std::vector<std::string> input;
  for (const Node& node : nodes) {
    input.push_back(node.name);
  }
  EXPECT_EQ(names_of(results), input);
  int live = 0;
  for (const Json& run : runs()) {
    live = std::max(live, run["live_runs"].get<int>());
  }
  EXPECT_LE(live, 3);
  EXPECT_GE(live, 2);
  EXPECT_LE(script_.peak.load(), 4);
  EXPECT_EQ(runs().size(), 10u);
  expect_own_ports();
}

TEST_F(BatchHarness, AnEngineKilledMidBatchGivesTheLaterNodesEngineGoneWhoeverHasItsPortNow) {
  // Two nodes finish, then one kills the engine; the others answer after
  // it, with its port left free or taken at once by another listener.
  const std::vector<Node> nodes = {trojan("n0.test"),    trojan("n1.test"),    trojan("kills.test"),
                                   trojan("late0.test"), trojan("late1.test"), trojan("late2.test")};
  for (const bool squat : {false, true}) {
    SCOPED_TRACE(squat ? "its port taken" : "its port free");
    start_over();
    script_.reported_before_kill = 2;
    script_.squat = squat;
    const std::vector<Result> results = run(nodes);

    EXPECT_EQ(script_.squatted, squat);
    ASSERT_EQ(results.size(), nodes.size());
    EXPECT_TRUE(results[0].alive);
    EXPECT_TRUE(results[1].alive);
    for (std::size_t i = 2; i < results.size(); ++i) {
      EXPECT_EQ(results[i].error, ENGINE_GONE) << results[i].name;
      EXPECT_FALSE(results[i].alive) << results[i].name;
      EXPECT_FALSE(results[i].latency_ms.has_value()) << results[i].name;
    }
    expect_one_result_each(nodes, results);
    EXPECT_TRUE(temporary_files().empty());
  }
}

TEST_F(BatchHarness, ACancelledRunEndsEveryEngineAndReportsNothing) {
  // A check waits by itself or in a group of its own: either way a stop is
  // no node's failure, so no result, no progress call and no warning.
  for (const std::string waiting : {"waits", "waits-grouped"}) {
    SCOPED_TRACE(waiting);
    start_over();
    const brisvane::testing::LogMark log;
    TestOptions opts;
    opts.batch_size = 2;
    std::vector<Node> nodes;
    for (int i = 0; i < 6; ++i) {
      nodes.push_back(trojan(waiting + std::to_string(i) + ".test"));
    }
    std::stop_source stop;
    std::promise<std::string> ended;
    std::thread runner([&] {
      try {
        run(nodes, opts, {}, stop.get_token());
        ended.set_value("returned");
      } catch (const async::Cancelled&) {
        ended.set_value("cancelled");
      } catch (const std::exception& e) {
        ended.set_value(error_text(e));
      }
    });
    const bool all_active = testing::wait_until([&] { return script_.active == 6; }, 20s);
    stop.request_stop();
    std::future<std::string> outcome = ended.get_future();
    const bool done = outcome.wait_for(20s) == std::future_status::ready;
    runner.join();
    ASSERT_TRUE(all_active);
    ASSERT_TRUE(done);
    EXPECT_EQ(outcome.get(), "cancelled");
    EXPECT_TRUE(reported_.empty());
    EXPECT_EQ(log.since().find("WARNING"), std::string::npos) << log.since();
    ASSERT_EQ(runs().size(), 3u);
    for (const Json& run : runs()) {
      EXPECT_FALSE(platform::process_alive(run["pid"].get<platform::ProcessId>())) << run;
    }
    EXPECT_TRUE(temporary_files().empty());
  }
}

TEST_F(BatchHarness, AnEngineThatCannotBeStartedEndsTheWholeRun) {
  const std::vector<Node> nodes = numbered(130);
  EXPECT_THROW(run(nodes, {}, temp_.path() / "no-engine"), FileError);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(BatchHarness, TheRealCheckThroughTheFakeEngineFindsNothingAlive) {
  // The fake engine closes every connection: a wired-up run of the real
  // check reports every node dead with a request's failure.
  env_.health_url = "http://127.0.0.1:9/generate_204";
  TestOptions opts;
  opts.hold_s = Seconds(0);
  opts.request_timeout = Seconds(2);
  const std::vector<Node> nodes = numbered(3);
  const ProgressCb progress = [this](const Result& result) { reported_.push_back(result); };
  const std::vector<Result> results = async::run_blocking(test_all(exe_, nodes, opts, progress, env_, system_clock()));
  ASSERT_EQ(results.size(), 3u);
  for (const Result& result : results) {
    EXPECT_FALSE(result.alive) << result.name;
    EXPECT_TRUE(result.error == "ProxyError" || result.error == "ConnectError") << result.error;
  }
  expect_one_result_each(nodes, results);
}

// ---------------------------------------------------------------------------
// The reachability pre-filter.

std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A listening socket that never accepts: connects still open (the system
// completes them), and the ones that came are counted afterwards.
class Listener {
 public:
  Listener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) { acceptor_.non_blocking(true); }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() {
    int count = 0;
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) {
        return count;
      }
      ++count;
    }
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

std::vector<std::string> servers_of(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& node : nodes) {
    out.push_back(node.name);
  }
  return out;
}

TEST(Reachability, KeepsTheNodesThatAcceptATcpConnectionInInputOrder) {
  Listener open;
  Listener untouched;
  const std::uint16_t closed = closed_port();
  Node far_port = trojan("127.0.0.1", 443);
  far_port.port = 70000;
  far_port.name = "port beyond 65535";
  Node cut_name = trojan("127.0.0.1", open.port());
  cut_name.server = std::string("127.0.0.1\0.example.org", 22);
  cut_name.name = "name with NUL";
  struct Case {
    Node node;
    bool kept;
  };
  std::vector<Case> cases = {
      {trojan("127.0.0.1", open.port()), true},
      {trojan("127.0.0.1", closed), false},
      {hysteria("127.0.0.1", untouched.port()), true},
      {hysteria("127.0.0.1", closed), true},
      {trojan("localhost", open.port()), true},
      {trojan("n1.lab.invalid", open.port()), false},
      {far_port, false},
      {cut_name, false},
      {trojan("::1", closed), false},
  };
  cases[0].node.name = "open";
  cases[4].node.name = "open by name";
  std::vector<Node> nodes;
  std::vector<std::string> kept;
  for (const Case& c : cases) {
    nodes.push_back(c.node);
    if (c.kept) {
      kept.push_back(c.node.name);
    }
  }
  const std::vector<Node> reachable = async::run_blocking(filter_reachable(nodes, 300, Seconds(3.0)));
  EXPECT_EQ(servers_of(reachable), kept);
  EXPECT_EQ(untouched.connections(), 0) << "a hysteria2 node was connected to";
  EXPECT_EQ(open.connections(), 2);
}

// A lookup that answers only when told to, and counts how many wait at once.
class HeldLookups {
 public:
  net::NameLookup::LookupFunction function(std::size_t fill = 0, std::size_t total = 0) {
    return [this, fill, total](const std::string&, std::uint16_t) {
      std::unique_lock lock(mutex_);
      ++started_;
      peak_ = std::max(peak_, ++waiting_);
      changed_.notify_all();
      changed_.wait_for(lock, 5s, [&] { return released_ || (fill != 0 && (waiting_ >= fill || started_ == total)); });
      --waiting_;
      net::LookupAnswer answer;
      answer.error = asio::error::host_not_found;
      return answer;
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  [[nodiscard]] std::size_t peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::size_t waiting_ = 0;
  std::size_t started_ = 0;
  std::size_t peak_ = 0;
};

TEST(Reachability, ANameThatIsNeverAnsweredIsUnreachableOnceTheLimitHasPassed) {
  HeldLookups lookups;
  Listener open;
  const std::vector<Node> nodes = {trojan("held.example", open.port()), trojan("127.0.0.1", open.port())};
  std::future<std::vector<Node>> filtered = std::async(std::launch::async, [&] {
    return async::run_blocking(filter_reachable_with(lookups.function(), nodes, 300, Seconds(1.0)));
  });
  // The lookup answers only after this wait, so only the limit can end it.
  const bool ended = filtered.wait_for(4s) == std::future_status::ready;
  lookups.release();
  ASSERT_TRUE(ended);
  const std::vector<Node> reachable = filtered.get();
  ASSERT_EQ(reachable.size(), 1u);
  EXPECT_EQ(reachable[0].server, "127.0.0.1");
}

TEST(Reachability, NoMoreConnectsAtOnceThanItsConcurrency) {
  HeldLookups lookups;
  std::vector<Node> nodes;
  for (int i = 0; i < 9; ++i) {
    nodes.push_back(trojan("h" + std::to_string(i) + ".example"));
  }
  const std::vector<Node> reachable =
      async::run_blocking(filter_reachable_with(lookups.function(3, nodes.size()), nodes, 3, Seconds(10.0)));
  lookups.release();
  EXPECT_TRUE(reachable.empty());
  EXPECT_EQ(lookups.peak(), 3u);
}

}  // namespace
}  // namespace brisvane::tester
