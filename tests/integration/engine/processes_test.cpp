// Engine processes for real: the engine program (the fake engine, or any
// program named by BRISVANE_TEST_ENGINE that keeps the engine's command
// line) started, awaited and ended, and every temporary file gone after.

#include "async/cancelled.h"
#include "async/run_blocking.h"
#include "async/sleep.h"
#include "core/errors.h"
#include "engine/installation.h"
#include "engine/process_guard.h"
#include "engine/processes.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "support/engine_program.h"
#include "support/fake_clock.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/environment.h"
#include "support/os_files.h"
#include "core/paths.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>


#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json mixed_on(std::uint16_t port) {
  return {{"type", "mixed"}, {"tag", "in0"}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

// The base the tests build on: logging off, one inbound, and one outbound, "direct", at index 0.
// An outbound pushed after it is therefore number 1, which the indices expected of
// invalid_outbound count on.
Json config_on(std::uint16_t port) {
  return Json{{"log", {{"disabled", true}}},
              {"inbounds", Json::array({mixed_on(port)})},
              {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
}

// A configuration the engine refuses: a field that "direct" does not have.
Json rejected_config(std::uint16_t port) {
  Json config = config_on(port);
  // Index 0 is the "direct" outbound config_on puts there. The text stays valid JSON, so it is the
  // engine that has to refuse it.
  config["outbounds"][0]["password"] = "x";
  return config;
}

// Binary mode keeps "\r\n" as it stands in the file on every platform, which the byte comparisons
// of the written configuration need. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes a real connection and drops it on return. A refusal lands in ec instead of being thrown,
// so the function can be polled while an engine starts or ends.
bool port_accepts(std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// Every test gets a temporary folder of its own (TMPDIR), so that the
// engine configurations it leaves, or not, are its own to count.
class EngineProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = testing::engine_program();
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    // The environment belongs to the whole process, so this has to come before the test body
    // starts an engine or asks for the temporary folder.
    testing::set_environment(testing::TEMPORARY_FOLDER_VARIABLE, paths::to_utf8(temp_.path()));
    testing::unset_environment("XDG_RUNTIME_DIR");  // so that the user's own temporary folder lies in TMPDIR
  }
  // GoogleTest calls this after a failed or skipped test too, so the variable does not outlive
  // temp_, whose folder goes with the fixture.
  void TearDown() override { testing::unset_environment(testing::TEMPORARY_FOLDER_VARIABLE); }

  // The engine configurations in the user's own temporary folder.
  [[nodiscard]] std::vector<fs::path> temporary_files() const {
    std::vector<fs::path> found;
    std::error_code ec;
    // Passing ec makes a folder that cannot be opened, for one because nothing has created it yet,
    // count as an empty one. Every entry counts, whatever its name, so a leftover under an
    // unexpected name is noticed too.
    for (const auto& entry : fs::directory_iterator(platform::private_temp_directory(), ec)) {
      found.push_back(entry.path());
    }
    return found;
  }

  // The engines this test process runs now.
  [[nodiscard]] std::vector<platform::ProcessId> engines() const {
    std::vector<platform::ProcessId> found;
    const auto self = static_cast<platform::ProcessId>(platform::current_process_id());
    for (const platform::ProcessEntry& entry : process_guard::processes()) {
      const auto image = process_guard::image_path(entry.pid);
      // The parent's id keeps out engines started by other test processes running at the same
      // time. The image is compared with the canonical path because exe_ may lead through a link.
      // A process that ended since the list was taken has no image or is no longer alive, and
      // drops out.
      if (entry.parent_pid == self && image && *image == fs::canonical(exe_) && platform::process_alive(entry.pid)) {
        found.push_back(entry.pid);
      }
    }
    return found;
  }

  fs::path exe_;
  // GoogleTest builds a new fixture object for each test, and with it a new folder.
  testing::TempDir temp_;
};

TEST_F(EngineProcesses, FreePortsAreDistinctAndNoneOfThemOneTheSystemHandsOut) {
  const std::vector<std::uint16_t> ports = free_ports(3);
  ASSERT_EQ(ports.size(), 3u);
  // A set drops repeats, so its size is 3 only if the three ports differ.
  EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), 3u);
  const platform::PortRange systems = platform::ephemeral_ports();
  for (std::uint16_t port : ports) {
    EXPECT_NE(port, 0);
    // Both ends belong to the system's range: with 32768 to 60999, ports 32767 and 61000 pass
    // while 32768 and 60999 fail. A port inside the range could go to any program's outgoing
    // connection before the engine binds it.
    EXPECT_TRUE(port < systems.low || port > systems.high) << port;
  }
  EXPECT_TRUE(free_ports(0).empty());
}

TEST_F(EngineProcesses, BatchesAskingAtOnceNeverShareAPort) {
  // Five batches of a scan take their ports one right after the other, each
  // closing its sockets before its engine binds them.
  std::set<std::uint16_t> handed;
  std::size_t total = 0;
  // 20 batches of 64 make 1280 ports. One port handed out twice would leave 1279 in the set
  // against a total of 1280. Nothing binds the ports between batches, so their being free does not
  // keep the batches apart.
  for (int batch = 0; batch < 20; ++batch) {
    for (std::uint16_t port : free_ports(64)) {
      handed.insert(port);
      ++total;
    }
  }
  EXPECT_EQ(handed.size(), total);
}

TEST_F(EngineProcesses, RunningHandsTrueOnceThePortAcceptsAndEndsTheEngineAfter) {
  std::uint16_t port = 0;
  bool started = false;
  std::vector<platform::ProcessId> inside;
  std::vector<fs::path> files_inside;
  // Loopback ports are shared with every test running beside this one: an
  // engine whose port another program took first cannot start, so such a
  // start is made again on another port (three tries in all).
  for (int attempt = 1; attempt <= 3 && !started; ++attempt) {
    port = free_ports(1).front();
    // run_blocking returns only when the coroutine has ended, so the scope may capture locals by
    // reference. What it sees is stored and checked afterwards: the ASSERT macros contain a plain
    // return, which a coroutine may not have.
    async::run_blocking(running(exe_, config_on(port), port, 10s, system_clock(),
                                [&](bool up) -> asio::awaitable<void> {
                                  // Each try overwrites what the one before stored, so the checks
                                  // below speak of the last engine started.
                                  started = up;
                                  inside = engines();
                                  files_inside = temporary_files();
                                  // Without an await in the body, this is what makes the lambda a
                                  // coroutine.
                                  co_return;
                                }));
  }
  EXPECT_TRUE(started);
  // Fatal, because front() below needs a non-empty vector.
  ASSERT_EQ(inside.size(), 1u);
  ASSERT_EQ(files_inside.size(), 1u);
  EXPECT_EQ(files_inside.front().extension(), ".json");
  EXPECT_TRUE(engines().empty());
  EXPECT_FALSE(platform::process_alive(inside.front()));
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_FALSE(port_accepts(port));
}

TEST_F(EngineProcesses, TheScopeLearnsOfTheEnginesEndFromItsProcessWhoeverHasItsPortNow) {
  std::uint16_t port = 0;
  bool started = false;
  // The starting values are those that fail the checks, so a scope that returns early cannot pass
  // for one that ran to its end.
  bool ended_at_first = true;
  bool ended_after_kill = false;
  bool port_taken = false;
  for (int attempt = 1; attempt <= 3 && !started; ++attempt) {
    port = free_ports(1).front();
    async::run_blocking(running(exe_, config_on(port), port, 10s, system_clock(),
                                [&](bool up, const EngineWatch& engine) -> asio::awaitable<void> {
                                  started = up;
                                  if (!up) {
                                    co_return;
                                  }
                                  ended_at_first = engine.ended();
                                  const std::vector<platform::ProcessId> running_now = engines();
                                  // The kill goes to the engine only if it is the one engine
                                  // found. Otherwise the scope leaves with port_taken still false,
                                  // and the test fails.
                                  if (running_now.size() != 1 || platform::terminate_process(running_now[0]) != 0) {
                                    co_return;
                                  }
                                  // The squatter can take the port only after the killed engine's
                                  // listener is gone.
                                  while (port_accepts(port)) {
                                    const std::chrono::milliseconds pause(5);
                                    co_await async::sleep(system_clock(), pause);
                                  }
                                  // Another program listens on the freed port at once.
                                  asio::io_context context;
                                  boost::system::error_code ec;
                                  asio::ip::tcp::acceptor squatter(context);
                                  squatter.open(asio::ip::tcp::v4(), ec);
                                  // Connections made to the engine a moment ago may linger on the
                                  // port; on Linux they could make the bind fail without this
                                  // option.
                                  squatter.set_option(asio::socket_base::reuse_address(true), ec);
                                  squatter.bind({asio::ip::address_v4::loopback(), port}, ec);
                                  squatter.listen(asio::socket_base::max_listen_connections, ec);
                                  // Each call sets ec anew, so it tells only how listen went. The
                                  // connection shows that the listener really is on this port; it
                                  // completes in the backlog, with no accept needed.
                                  port_taken = !ec && port_accepts(port);
                                  // At most 2000 pauses of 5 ms, about 10 s. The squatter stays
                                  // open throughout, so a watch that merely tried the port would
                                  // find it accepting and miss the engine's end.
                                  for (int i = 0; i < 2000 && !engine.ended(); ++i) {
                                    const std::chrono::milliseconds pause(5);
                                    co_await async::sleep(system_clock(), pause);
                                  }
                                  ended_after_kill = engine.ended();
                                }));
  }
  ASSERT_TRUE(started);
  EXPECT_FALSE(ended_at_first);
  EXPECT_TRUE(port_taken);
  EXPECT_TRUE(ended_after_kill);
  EXPECT_TRUE(temporary_files().empty());
}

TEST_F(EngineProcesses, RunningWaitsForASlowEngine) {
  if (!testing::engine_is_fake()) {
    GTEST_SKIP() << "needs the fake engine's delayed start";
  }
  // The child inherits the variable, so it must be set before the start. The port opens some 300
  // ms late, well within the 10 s allowed, and the first tries to connect find it closed.
  testing::set_environment("BRISVANE_FAKE_LISTEN_DELAY_MS", "300");
  const std::uint16_t port = free_ports(1).front();
  bool started = false;
  async::run_blocking(running(exe_, config_on(port), port, 10s, system_clock(), [&](bool up) -> asio::awaitable<void> {
    started = up;
    co_return;
  }));
  testing::unset_environment("BRISVANE_FAKE_LISTEN_DELAY_MS");
  EXPECT_TRUE(started);
}

TEST_F(EngineProcesses, RunningHandsFalseWhenThePortNeverOpens) {
  // Every case awaits ports[0]. The second engine is healthy but listens on ports[1], so a running
  // process alone must not count as started.
  const std::vector<std::uint16_t> ports = free_ports(2);
  struct Case {
    const char* what;
    Json config;
  };
  const Case cases[] = {
      {"the engine refuses its configuration and exits", rejected_config(ports[0])},
      {"the engine runs but listens elsewhere", config_on(ports[1])},
  };
  for (const Case& c : cases) {
    // A fresh clock per case, so that elapsed() counts this wait alone. The 5 s are measured on
    // it, not on the system's clock.
    testing::FakeClock clock;
    // Empty until the scope runs: a scope that was never called compares unequal to false and
    // fails the check, unlike one that was handed false.
    std::optional<bool> started;
    async::run_blocking(running(exe_, c.config, ports[0], 5s, clock, [&](bool up) -> asio::awaitable<void> {
      started = up;
      co_return;
    }));
    EXPECT_EQ(started, false) << c.what;
    // Holds for the engine that exits at once too: its early end does not cut the wait short.
    EXPECT_GE(clock.elapsed(), 5s) << c.what;
    EXPECT_TRUE(engines().empty()) << c.what;
    EXPECT_TRUE(temporary_files().empty()) << c.what;
  }
}

TEST_F(EngineProcesses, RunningEndsTheEngineHoweverTheScopeEnds) {
  const std::vector<std::uint16_t> ports = free_ports(2);
  // The scope fails.
  EXPECT_THROW(async::run_blocking(running(exe_, config_on(ports[0]), ports[0], 10s, system_clock(),
                                           [](bool) -> asio::awaitable<void> {
                                             throw ValueError("сбой в области");
                                             // Not reached, but it makes the lambda a coroutine,
                                             // so the exception is thrown while the scope is
                                             // awaited.
                                             co_return;
                                           })),
               ValueError);
  EXPECT_TRUE(engines().empty());
  EXPECT_TRUE(temporary_files().empty());

  // Cancelled while waiting for a port that never opens, and while the scope runs.
  struct Case {
    const char* what;
    std::uint16_t awaited;
  };
  // The engine listens on ports[0] both times. Awaiting ports[1] keeps running() in its wait for
  // up to 60 s; awaiting ports[0] lets the scope begin and sleep.
  for (const Case& c : {Case{"waiting for the port", ports[1]}, Case{"inside the scope", ports[0]}}) {
    // A requested stop cannot be taken back, so each case needs a source of its own.
    std::stop_source stop;
    // Atomic because the runner's thread writes them while this thread reads.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> in_scope{false};
    std::jthread runner([&] {
      try {
        async::run_blocking(running(exe_, config_on(ports[0]), c.awaited, 60s, system_clock(),
                                    [&](bool) -> asio::awaitable<void> {
                                      in_scope = true;
                                      co_await async::sleep(system_clock(), 60s);
                                    }),
                            stop.get_token());
      } catch (const async::Cancelled&) {
        cancelled = true;
      }
    });
    // Cancelling before an engine exists would leave nothing to end, and the checks below would
    // prove nothing.
    ASSERT_TRUE(testing::wait_until([&] { return !engines().empty(); }, 10s)) << c.what;
    if (c.awaited == ports[0]) {
      ASSERT_TRUE(testing::wait_until([&] { return in_scope.load(); }, 10s)) << c.what;
    }
    stop.request_stop();
    runner.join();
    EXPECT_TRUE(cancelled) << c.what;
    // Entering the scope is right in the second case, so only the first is held to not having
    // entered it.
    EXPECT_FALSE(in_scope && c.awaited == ports[1]) << c.what;
    EXPECT_TRUE(engines().empty()) << c.what;
    EXPECT_TRUE(temporary_files().empty()) << c.what;
  }
}

TEST_F(EngineProcesses, AnEngineThatCannotStartFailsAndLeavesNoFile) {
  const fs::path missing = temp_.path() / "no-engine-here";
  bool scope_ran = false;
  EXPECT_THROW(async::run_blocking(running(missing, config_on(1), 1, 1s, system_clock(),
                                           [&](bool) -> asio::awaitable<void> {
                                             scope_ran = true;
                                             co_return;
                                           })),
               FileError);
  EXPECT_FALSE(scope_ran);
  EXPECT_THROW((void)async::run_blocking(invalid_outbound(missing, config_on(1))), FileError);
  EXPECT_THROW((void)spawn_detached(missing, config_on(1), temp_.path() / "run" / "active.json"), FileError);
  EXPECT_TRUE(temporary_files().empty());
  // Nothing in the test makes this folder: spawn_detached creates it before the start fails.
  EXPECT_TRUE(fs::is_directory(temp_.path() / "run"));
}

TEST_F(EngineProcesses, InvalidOutboundNamesTheOutboundTheEngineRefuses) {
  Json seventeen = config_on(1);
  // Adds d1 to d17 after "direct", so the last outbound has index 17. With two digits, an answer
  // of 1 or 7 would show a number read only in part.
  for (int i = 1; i < 18; ++i) {
    seventeen["outbounds"].push_back({{"type", "direct"}, {"tag", "d" + std::to_string(i)}});
  }
  seventeen["outbounds"][17]["password"] = "secret";
  Json bad_method = config_on(1);
  bad_method["outbounds"].push_back({{"type", "direct"}, {"tag", "d1"}});
  bad_method["outbounds"].push_back({{"type", "shadowsocks"},
                                     {"tag", "ss"},
                                     {"server", "127.0.0.1"},
                                     {"server_port", 8388},
                                     {"method", "rot13"},
                                     {"password", "x"}});
  Json duplicate = config_on(1);
  duplicate["outbounds"].push_back({{"type", "direct"}, {"tag", "direct"}});
  struct Case {
    const char* what;
    Json config;
    // Empty for an accepted configuration, the outbound's index for a refusal that names one, and
    // -1 for a refusal that names none.
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"accepted", config_on(1), std::nullopt},
      {"unknown field of outbound 17", seventeen, 17},
      {"a method refused while the outbound is built", bad_method, 2},
      {"a rejection that names no outbound", duplicate, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(async::run_blocking(invalid_outbound(exe_, c.config)), c.expected) << c.what;
    EXPECT_TRUE(temporary_files().empty()) << c.what;
  }
  EXPECT_TRUE(engines().empty());
}

TEST_F(EngineProcesses, CancellingACheckEndsItsProcess) {
  if (!testing::engine_is_fake()) {
    GTEST_SKIP() << "needs the fake engine's slow check";
  }
  // Ten minutes, far beyond the test's own waits, so only the cancellation can end the check in
  // time.
  testing::set_environment("BRISVANE_FAKE_CHECK_DELAY_MS", "600000");
  std::stop_source stop;
  std::atomic<bool> cancelled{false};
  std::jthread runner([&] {
    try {
      (void)async::run_blocking(invalid_outbound(exe_, config_on(1)), stop.get_token());
    } catch (const async::Cancelled&) {
      cancelled = true;
    }
  });
  ASSERT_TRUE(testing::wait_until([&] { return !engines().empty(); }, 10s));
  // The running check got its copy of the environment at its start, so unsetting the variable now
  // does not shorten its delay.
  testing::unset_environment("BRISVANE_FAKE_CHECK_DELAY_MS");
  stop.request_stop();
  runner.join();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(engines().empty());
  EXPECT_TRUE(temporary_files().empty());
}

TEST_F(EngineProcesses, SpawnDetachedLeavesARunningEngineAndItsPrivateFile) {
  const std::uint16_t port = free_ports(1).front();
  const fs::path cfg = temp_.path() / "run" / "active.json";
  fs::create_directories(cfg.parent_path());
  // The temporary stream closes at the end of the statement, so the old text is on disk before
  // spawn_detached writes. Were the new text appended to it, the starts_with check below would
  // fail.
  std::ofstream(cfg) << "an older, longer configuration that must be replaced whole\n\n\n";
  // No scope ends this engine; the test has to do it by the returned id.
  const platform::ProcessId pid = spawn_detached(exe_, config_on(port), cfg);

  EXPECT_TRUE(testing::wait_until([&] { return port_accepts(port); }, 10s));
  EXPECT_TRUE(platform::process_alive(pid));
  EXPECT_EQ(process_guard::image_path(pid), fs::canonical(exe_));
  bool listed = false;
  for (const platform::ProcessEntry& entry : process_guard::processes()) {
    listed = listed || (entry.pid == pid && entry.name == exe_.filename().string());
  }
  EXPECT_TRUE(listed);
  const std::string text = slurp(cfg);
  // Lines end in "\r\n" and are indented by two blanks. "log" comes before "inbounds", so the keys
  // keep the order config_on gave them instead of being sorted.
  EXPECT_TRUE(text.starts_with("{\r\n  \"log\": {\r\n    \"disabled\": true\r\n  },\r\n")) << text;
  EXPECT_TRUE(text.ends_with("\r\n}")) << text;
  EXPECT_TRUE(testing::is_private_file(cfg));

  EXPECT_EQ(platform::terminate_process(pid), 0);
  // A process may outlast the call that ends it for a moment, so the checks of its absence wait
  // for the exit first.
  EXPECT_TRUE(platform::wait_for_process_exit(pid, 10s));
  EXPECT_FALSE(platform::process_alive(pid));
  EXPECT_FALSE(process_guard::image_path(pid));
  EXPECT_TRUE(fs::exists(cfg));  // the file stays after the engine

  // Ending a process that has ended is no error. Asked of a child whose
  // process the test still holds: an id that nobody holds may already be
  // another program's (wine gives ids out again at once), and ending it
  // would end that program, another test's among them.
  platform::ChildProcess ended = platform::start_process(exe_, {"version"});
  ASSERT_TRUE(ended.wait(10s));
  EXPECT_EQ(platform::terminate_process(ended.pid()), 0);
}

TEST_F(EngineProcesses, EngineVersionIsTheFirstLineTrimmed) {
  // Asked of whatever engine is in use; the skip below does not undo a failure here.
  EXPECT_EQ(engine_version(exe_), "sing-box version 1.13.19");
  if (!testing::engine_is_fake()) {
    GTEST_SKIP() << "the other answers need the fake engine's knobs";
  }
  struct Case {
    const char* mode;
    const char* expected;
  };
  // A version line on the error stream counts as well; no output and blank output both give "?".
  for (const Case& c : {Case{"stderr", "sing-box version 1.13.19"}, Case{"silent", "?"}, Case{"blank", "?"}}) {
    testing::set_environment("BRISVANE_FAKE_VERSION", c.mode);
    EXPECT_EQ(engine_version(exe_), c.expected) << c.mode;
  }
  testing::unset_environment("BRISVANE_FAKE_VERSION");
}

}  // namespace
}  // namespace brisvane::engine
