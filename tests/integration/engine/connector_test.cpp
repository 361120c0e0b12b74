// The connector against the fake engine, on both systems (the lab runs it
// against the stand-in engine and real nodes, on Linux only): a start
// leaves a running engine of the folder's engine file, its record and the
// system proxy on its port; a second start replaces that engine; a stop
// ends it, gives the user's proxy settings back and removes the record.
// Which processes are the folder's engines, the recorded one and strays;
// engines and the user's settings that no record names are found all the
// same.

#include "engine/connector.h"
#include "core/clock.h"
#include "core/endpoints.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/config_files.h"
#include "engine/processes.h"
#include "links/parsers.h"
#include "platform/child_process.h"
#include "platform/processes.h"
#include "support/engine_program.h"
#include "support/fake_system_proxy.h"
#include "support/os_files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::connector {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

std::vector<platform::ProcessId> sorted(std::vector<platform::ProcessId> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

// A configuration the fake engine runs on without listening anywhere.
Json idle_config() {
  return Json{{"log", {{"disabled", true}}}, {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
}

// A listener that holds a loopback port as another program would.
class PortHolder {
 public:
  PortHolder() : acceptor_(context_, {asio::ip::address_v4::loopback(), 0}) {}
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
};

// A data folder with the fake engine installed as its verified engine, and
// one node to connect to.
class ConnectorWithFakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    env.engine = testing::install_engine(data, testing::engine_program());
    node = parsers::parse_uri("trojan://secret@203.0.113.7:443?sni=example.org#one", "https://lists.example/sub");
    ASSERT_TRUE(node.has_value());
  }

  void TearDown() override {
    for (const platform::ProcessId pid : started_) {
      platform::terminate_process(pid);
    }
  }

  // A process of `exe` run on `config` as the connector runs its engine, or
  // as a child of the test; ended with the test.
  platform::ProcessId detached_engine(const fs::path& exe, const fs::path& config) {
    engine::write_working_config(idle_config(), config);
    const platform::ProcessId pid = platform::start_detached(exe, {"run", "-c", paths::to_utf8(config)});
    started_.push_back(pid);
    EXPECT_TRUE(testing::wait_until([&] { return platform::process_alive(pid); }));
    return pid;
  }

  testing::TempDir home;
  const paths::DataDir data = paths::DataDir::at(home.path() / "data");
  Environment env = Environment::from_constants({});
  const Json user = testing::proxy_settings(1, "10.0.0.1:3128", "intranet;<local>");
  testing::MemoryProxySettings settings{user};
  sysproxy::SystemProxy proxy{settings};
  std::optional<Node> node;
  const std::uint16_t port = engine::free_ports(1).front();
  std::vector<platform::ProcessId> started_;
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

// The record names its engine by pid and start, and the engine is the
// folder's engine file run on the folder's configuration: the same pid
// started at another time is not the recorded engine, only a stray.
TEST_F(ConnectorWithFakeEngine, TheRecordedEngineIsTheProcessThatStartedThen) {
  Connector connector(env, data, system_clock(), proxy, [] { return false; });
  const Json record = connector.start({&*node, 1}, {.port = port});
  const auto pid = record["pid"].get<platform::ProcessId>();
  EXPECT_EQ(keys_of(record).back(), "engine_start");
  EXPECT_EQ(record["engine_start"], platform::process_start_time(pid).value_or(0));

  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"as written", [](Json&) {}, true},
      {"of an older version, without the start", [](Json& r) { r.erase("engine_start"); }, true},
      {"the same pid started at another time",
       [](Json& r) { r["engine_start"] = r["engine_start"].get<std::uint64_t>() + 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json edited = record;
    c.edit(edited);
    state::save_session(edited, data.state_file);
    EXPECT_EQ(connector.status()["running"], c.recorded);
    EXPECT_EQ(connector.stray_engines(),
              c.recorded ? std::vector<platform::ProcessId>{} : std::vector<platform::ProcessId>{pid});
  }
  state::save_session(record, data.state_file);
  EXPECT_TRUE(connector.stop());
  EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(pid); }));
}

// Strays are the folder's working engines (its engine file on its
// run/active.json) that no record names, whether their parent runs (a
// reaper of orphans, the application that started them) or not; batch
// engines and other folders' engines never are.
TEST_F(ConnectorWithFakeEngine, StraysAreTheFoldersWorkingEnginesWhateverTheirParent) {
  const testing::TempDir other_home;
  const paths::DataDir other = paths::DataDir::at(other_home.path() / "data");
  testing::install_engine(other, testing::engine_program());
  const fs::path batch = data.run_dir / "batch.json";

  const platform::ProcessId orphan = detached_engine(data.singbox_exe, data.active_config_file);
  // A child of the test, which runs on.
  platform::ChildProcess child =
      platform::start_process(data.singbox_exe, {"run", "-c", paths::to_utf8(data.active_config_file)});
  const platform::ProcessId on_batch = detached_engine(data.singbox_exe, batch);
  const platform::ProcessId foreign = detached_engine(other.singbox_exe, other.active_config_file);
  const platform::ProcessId on_other_config = detached_engine(data.singbox_exe, other.active_config_file);
  ASSERT_TRUE(testing::wait_until([&] { return platform::process_alive(child.pid()); }));

  Connector connector(env, data, system_clock(), proxy, [] { return false; });
  EXPECT_EQ(sorted(connector.stray_engines()), sorted({orphan, child.pid()}));
  const StrayStop stopped = connector.stop_stray_engines();
  EXPECT_EQ(stopped.stopped, 2);
  EXPECT_TRUE(stopped.failed.empty());
  EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(orphan); }));
  EXPECT_TRUE(child.wait(std::chrono::seconds(10)).has_value());
  for (const platform::ProcessId pid : {on_batch, foreign, on_other_config}) {
    EXPECT_TRUE(platform::process_alive(pid)) << pid;
  }
}

// A process this one may not inspect (another user's, or the kernel's)
// that holds a recorded pid, after the system gave the pid away: never
// the engine, so neither "running" nor a process to end.
TEST_F(ConnectorWithFakeEngine, AProcessThatCannotBeInspectedIsNeverTheRecordedEngine) {
  std::optional<platform::ProcessId> closed;
  for (const platform::ProcessEntry& entry : platform::list_processes()) {
    if (entry.pid == 0 || platform::process_image_path(entry.pid) || !platform::process_alive(entry.pid)) {
      continue;
    }
    // Kernel threads first: nothing may end them.
    const std::optional<std::vector<std::string>> args = platform::process_arguments(entry.pid);
    if (!closed || (args && args->empty())) {
      closed = entry.pid;
    }
    if (args && args->empty()) {
      break;
    }
  }
  // A process that is only starting or ending (under wine, those of tests
  // running beside this one) cannot be inspected either, and may be gone a
  // moment later for reasons of its own: only one that stays counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (closed && (!platform::process_alive(*closed) || platform::process_image_path(*closed))) {
    closed.reset();
  }
  if (!closed) {
    GTEST_SKIP() << "every process here can be inspected";
  }
  const PortHolder listener;
  const Json record = {{"pid", *closed},        {"port", listener.port()},  {"mode", "proxy"},
                       {"started_at", 0},       {"nodes", Json::array()},   {"blocking", false},
                       {"system_proxy", false}, {"previous_proxy", nullptr}};
  Connector connector(env, data, system_clock(), proxy, [] { return false; });
  state::save_session(record, data.state_file);
  EXPECT_EQ(connector.status()["running"], false);
  EXPECT_TRUE(connector.stray_engines().empty());
  EXPECT_NO_THROW(EXPECT_TRUE(connector.stop()));
  EXPECT_FALSE(fs::exists(data.state_file));

  state::save_session(record, data.state_file);
  EXPECT_NO_THROW(connector.start({&*node, 1}, {.port = port}));
  EXPECT_TRUE(platform::process_alive(*closed));
  EXPECT_TRUE(connector.stop());
}

// A connection whose record is gone or unreadable while its engine serves
// the port the system proxy points at: status names the engine, stop ends
// it and gives the user's settings back; so does a start over it, which
// carries them on.
TEST_F(ConnectorWithFakeEngine, EnginesAndSettingsThatNoRecordNamesAreFound) {
  struct Case {
    std::string name;
    // From a running connection to the state to repair; the engine that runs then.
    std::function<platform::ProcessId(const Json& record)> breaks;
  };
  const std::vector<Case> cases = {
      // The record of the engine it ended is gone; the new engine runs on
      // run/active.json and the proxy still points at the port.
      {"a start killed before its first record",
       [this](const Json& record) {
         const auto old = record["pid"].get<platform::ProcessId>();
         platform::terminate_process(old);
         EXPECT_TRUE(platform::wait_for_process_exit(old, std::chrono::seconds(10)));
         state::clear_session(data.state_file);
         const platform::ProcessId pid =
             platform::start_detached(data.singbox_exe, {"run", "-c", paths::to_utf8(data.active_config_file)});
         started_.push_back(pid);
         return pid;
       }},
      {"an empty record",
       [this](const Json& record) {
         files::write_file(data.state_file, "");
         return record["pid"].get<platform::ProcessId>();
       }},
      {"a torn record",
       [this](const Json& record) {
         files::write_file(data.state_file, dump_json(record).substr(0, 20));
         return record["pid"].get<platform::ProcessId>();
       }},
  };
  for (const bool restart : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (restart ? ", then a start" : ", then a stop"));
      settings.set(user);
      Connector connector(env, data, system_clock(), proxy, [] { return false; });
      const platform::ProcessId engine = c.breaks(connector.start({&*node, 1}, {.port = port}));
      ASSERT_TRUE(testing::wait_until([&] { return platform::process_alive(engine); }));
      EXPECT_EQ(proxy.local_target(), port);

      const Json status = connector.status();
      EXPECT_EQ(status["running"], false);
      EXPECT_FALSE(status.contains("proxy_url"));
      EXPECT_EQ(status.value("unrecorded_engines", Json()), Json::array({engine}));
      if (restart) {
        const Json record = connector.start({&*node, 1}, {.port = port});
        EXPECT_EQ(record["previous_proxy"], user);
        EXPECT_FALSE(connector.status().contains("unrecorded_engines"));
        EXPECT_TRUE(connector.stop());
      } else {
        const Stopped stopped = connector.stop();
        EXPECT_FALSE(stopped.connection);
        EXPECT_EQ(stopped.unrecorded, std::vector<platform::ProcessId>{engine});
        EXPECT_EQ(stopped.released_proxy, port);
        EXPECT_TRUE(stopped.gave_back_proxy);
      }
      EXPECT_FALSE(platform::process_alive(engine));
      EXPECT_EQ(settings.record(), user);
      EXPECT_FALSE(connector.stop());
    }
  }
}

// After a failed restart the proxy points at the closed port, the user's
// settings held. A loopback proxy the user sets meanwhile on another port
// is theirs: neither a stop nor the next start takes it for the
// application's, and it is what a later stop gives back.
TEST_F(ConnectorWithFakeEngine, ALoopbackProxyOnAnotherPortIsTheUsers) {
  const Json own = testing::proxy_settings(1, "127.0.0.1:" + std::to_string(engine::free_ports(1).front()), "");
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "then a start" : "then a stop");
    settings.set(user);
    Connector connector(env, data, system_clock(), proxy, [] { return false; });
    connector.start({&*node, 1}, {.port = port});
    // A restart whose record cannot be written.
    Connector failing(
        env, data, system_clock(), proxy, [] { return false; },
        [](const Json&, const fs::path&) { throw FileError("диск полон"); });
    EXPECT_THROW(failing.start({&*node, 1}, {.port = port}), FileError);
    EXPECT_EQ(connector.orphaned_proxy_port(), port);

    settings.set(own);
    EXPECT_EQ(connector.orphaned_proxy_port(), std::nullopt);
    if (restart) {
      EXPECT_EQ(connector.start({&*node, 1}, {.port = port})["previous_proxy"], own);
      EXPECT_TRUE(connector.stop());
    } else {
      EXPECT_FALSE(connector.stop());
    }
    EXPECT_EQ(settings.record(), own);
  }
}

// A start that fails at any of its record writes or at the system proxy's
// write leaves no engine and no record, and the proxy as it was: the user's
// own on a first start, on the closed port (refusing traffic, the user's
// settings held) when it replaced a connection.
TEST_F(ConnectorWithFakeEngine, AStartThatFailsUndoesWhatItDid) {
  struct Case {
    std::string name;
    int failing_write;  // 0: none
    bool failing_proxy;
  };
  for (const bool replacing : {false, true}) {
    // A first start writes its record three times, a start that carries the
    // user's settings from the connection it replaces twice.
    std::vector<Case> cases = {{"the first record", 1, false}, {"the record once the engine listens", 2, false}};
    if (!replacing) {
      cases.push_back({"the last record", 3, false});
    }
    cases.push_back({"the system proxy", 0, true});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (replacing ? ", replacing a connection" : ", a first start"));
      settings.set(user);
      Connector plain(env, data, system_clock(), proxy, [] { return false; });
      if (replacing) {
        plain.start({&*node, 1}, {.port = port});
      }
      const Json proxy_before = settings.record();
      int writes = 0;
      Connector failing(
          env, data, system_clock(), proxy, [] { return false; },
          [&](const Json& record, const fs::path& file) {
            if (++writes == c.failing_write) {
              throw FileError("диск полон");
            }
            state::save_session(record, file);
          });
      settings.set_failing(c.failing_proxy);
      EXPECT_ANY_THROW(failing.start({&*node, 1}, {.port = port}));
      settings.set_failing(false);

      EXPECT_FALSE(fs::exists(data.state_file));
      EXPECT_TRUE(plain.stray_engines().empty());
      EXPECT_EQ(settings.record(), proxy_before);
      EXPECT_EQ(plain.status(), (Json{{"running", false}, {"orphaned_proxy", replacing ? Json(port) : Json()}}));
      EXPECT_EQ(static_cast<bool>(plain.stop()), replacing);
      EXPECT_EQ(settings.record(), user);
    }
  }
}

// The engine makes its log readable by everyone; the connector makes it
// first, the user's alone, and narrows one an earlier run left open.
TEST_F(ConnectorWithFakeEngine, TheEnginesLogIsTheUsersAlone) {
  for (const bool left_open : {false, true}) {
    SCOPED_TRACE(left_open ? "left open by an earlier run" : "missing");
    fs::remove(data.log_file);
    if (left_open) {
      files::write_file(data.log_file, "earlier\n");
      testing::open_to_everyone(data.log_file);
    }
    Connector connector(env, data, system_clock(), proxy, [] { return false; });
    connector.start({&*node, 1}, {.port = port});
    EXPECT_TRUE(testing::is_private_file(data.log_file));
    EXPECT_TRUE(connector.stop());
  }
}

// What the engine says as it refuses its configuration goes to its log, and
// the failure shows its last lines, the terminal's colours dropped.
TEST_F(ConnectorWithFakeEngine, AnEngineThatRefusesItsConfigurationIsHeard) {
  if (testing::engine_program().stem() != "brisvane-fake-engine") {
    GTEST_SKIP() << "the refusal is the fake engine's";
  }
  // A method the fake engine does not know: it refuses the configuration.
  const std::optional<Node> refused = parsers::parse_uri("ss://YWVzLTE5Mi1nY206c2VjcmV0@203.0.113.8:8388#two");
  ASSERT_TRUE(refused.has_value());
  Connector connector(env, data, system_clock(), proxy, [] { return false; });
  try {
    connector.start({&*refused, 1}, {.port = port});
    ADD_FAILURE() << "the start succeeded";
  } catch (const RuntimeError& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message.starts_with("sing-box не запустился. Подробности: " + paths::to_utf8(data.log_file) +
                                    " — последнее, что он написал: FATAL[0000] initialize outbound["))
        << message;
    EXPECT_NE(message.find("]: unknown method: aes-192-gcm"), std::string::npos) << message;
  }
  EXPECT_NE(files::read_file(data.log_file).value_or("").find("unknown method: aes-192-gcm"), std::string::npos);
  EXPECT_FALSE(fs::exists(data.state_file));
}

}  // namespace
}  // namespace brisvane::connector
