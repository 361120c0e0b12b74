// The connector against the lab: the stand-in engine installed as the
// verified engine of a data folder of the test's own, carrying the lab
// world's nodes, on a port of the test's own; the system proxy in memory
// (or in a file, where a second process shares it).

#include "connector_lab.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/state.h"
#include "engine/config.h"
#include "engine/processes.h"
#include "engine/tun_engine.h"
#include "platform/child_process.h"
#include "platform/tun_rights.h"
#include "support/fake_system_proxy.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Runs engine processes on a loopback port and checks what the connector leaves behind: the record
// on disk, the system proxy settings and the processes started from the folder's engine file. The
// fixture gives each test a fresh folder, port and connector, while one lab world serves the whole
// suite. A typical test starts a connection, compares the returned record with its expectations,
// then stops and expects the user's proxy settings back. Where brisvane-connector-app takes part,
// settings kept in a file replace the in-memory ones, so both processes act on the same proxy.
extern char** environ;

namespace brisvane::lab {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using connector::Connector;
using connector::StartOptions;
using connector::SystemProxyUse;
using testing::proxy_off;
using testing::proxy_settings;

// The settings a user had before the application ran. The address is not a loopback one, so it
// cannot be mistaken for a connection's own entry, and the third value is filled so that a
// comparison shows the whole record came back, not just the server.
const Json USER_PROXY = proxy_settings(1, "10.0.0.1:3128", "intranet;<local>");

// Reads the record from disk rather than from a connector, so a test sees what a later process
// would find.
Json session_of(const paths::DataDir& data) {
  return state::load_session(data.state_file);
}

// Keys in iteration order. The lists the tests compare with are not alphabetical, so this relies
// on Json keeping the order of insertion.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// A listener that holds a loopback port as another program would.
class PortHolder {
 public:
  // The acceptor's constructor opens, binds and listens, and throws when the port is taken.
  // Nothing calls accept: the system completes a connection from the backlog, which is enough for
  // a probe to find a listener.
  explicit PortHolder(std::uint16_t port) : acceptor_(context_, {asio::ip::address_v4::loopback(), port}) {}
  void close() { acceptor_.close(); }

 private:
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
};

class ConnectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LabWorldOptions options;
    // Tests take disjoint slices of the working nodes, the furthest being two nodes after skipping
    // five. The world therefore has to hold at least seven working nodes, or a pool would silently
    // come out smaller.
    options.nodes = 24;
    world_ = new LabWorld(options);
    // The nodes' certificates are the lab CA's; the engine trusts what Go trusts.
    ::setenv("SSL_CERT_FILE", world_->description().ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    data_ = paths::DataDir::at(home_.path() / "data");
    env_ = lab().env;
    env_.tun_engine_dir = home_.path() / "libexec";
    port_ = engine::free_ports(1).front();
    settings_.set(USER_PROXY);
    install(stand_in_engine());
  }

  // Runs after a failed assertion too. An exception from stop() is swallowed so that the sweep
  // below still happens; the sweep goes by the engine file's path and so also finds engines that
  // have no record.
  void TearDown() override {
    try {
      connector_->stop();
    } catch (const std::exception&) {
    }
    for (const platform::ProcessId pid : engines_of(data_)) {
      platform::terminate_process(pid);
    }
  }

  // `program` as the folder's verified engine, and a connector that knows it.
  void install(const fs::path& program) {
    env_.engine = testing::install_engine(data_, program);
    // No application rights: on Linux TUN's are the engine's copy's alone.
    connector_.emplace(env_, data_, system_clock(), proxy_, [] { return false; });
  }

  static const LabDescription& lab() { return world_->description(); }
  Connector& connector() { return *connector_; }

  [[nodiscard]] StartOptions on_port(std::string_view mode = engine::MODE_PROXY,
                                     SystemProxyUse use = SystemProxyUse::Set) const {
    StartOptions options;
    options.port = port_;
    options.mode = std::string(mode);
    options.system_proxy = use;
    return options;
  }

  // The entry a connection in proxy mode leaves in the system settings, for tests that need it
  // there without a start.
  [[nodiscard]] Json local_proxy() const { return proxy_settings(1, "127.0.0.1:" + std::to_string(port_), ""); }

  // The status of the record's engine through a fresh object, as another
  // thread or a later process asks.
  [[nodiscard]] bool running() const {
    // Empty settings of its own keep the fixture's proxy out of the answer, which then rests on
    // the folder's record and the engine process.
    testing::MemoryProxySettings other_settings;
    sysproxy::SystemProxy other(other_settings);
    return Connector(env_, data_, system_clock(), other, [] { return false; }).status()["running"] == true;
  }

  static LabWorld* world_;
  testing::TempDir home_;
  paths::DataDir data_;
  Environment env_;
  std::uint16_t port_ = 0;
  testing::MemoryProxySettings settings_;
  sysproxy::SystemProxy proxy_{settings_};
  std::optional<Connector> connector_;
};

LabWorld* ConnectorTest::world_ = nullptr;

TEST_F(ConnectorTest, RestartsKeepTheSettingsTheUserHadBeforeTheFirstStart) {
  const std::vector<Node> pool = working_nodes(lab(), 3);
  ASSERT_EQ(pool.size(), 3U);

  const Json first = connector().start(pool, on_port());
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"pid", "port", "mode", "started_at", "nodes", "blocking",
                                                      "system_proxy", "previous_proxy", "engine_start"}));
  EXPECT_EQ(first["port"], port_);
  EXPECT_EQ(first["mode"], "proxy");
  EXPECT_EQ(first["nodes"], connector::node_entries(pool));
  EXPECT_EQ(first["blocking"], false);
  EXPECT_EQ(first["system_proxy"], true);
  EXPECT_EQ(first["previous_proxy"], USER_PROXY);
  EXPECT_EQ(proxy_.local_target(), port_);
  EXPECT_EQ(session_of(data_), first);
  EXPECT_EQ(status_through(port_, env_.health_url), 204);

  const Json second = connector().start(working_nodes(lab(), 2, 3), on_port());
  const Json third = connector().start(working_nodes(lab(), 2, 5), on_port());
  EXPECT_EQ(second["previous_proxy"], USER_PROXY);
  EXPECT_EQ(third["previous_proxy"], USER_PROXY);
  EXPECT_EQ(third["system_proxy"], true);
  EXPECT_FALSE(platform::process_alive(first["pid"].get<platform::ProcessId>()));
  EXPECT_FALSE(platform::process_alive(second["pid"].get<platform::ProcessId>()));
  EXPECT_EQ(engines_of(data_), std::vector<platform::ProcessId>{third["pid"].get<platform::ProcessId>()});

  const Json status = connector().status();
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["proxy_url"], "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(status["pid"], third["pid"]);
  EXPECT_EQ(status_through(port_, env_.health_url), 204);

  EXPECT_TRUE(connector().stop());
  EXPECT_EQ(settings_.record(), USER_PROXY);
  EXPECT_FALSE(fs::exists(data_.state_file));
  EXPECT_TRUE(testing::wait_until([&] { return engines_of(data_).empty(); }));
  EXPECT_EQ(connector().status(), (Json{{"running", false}, {"orphaned_proxy", nullptr}}));
  EXPECT_FALSE(connector().stop());
}

TEST_F(ConnectorTest, TunNeedsRightsAndMovingToItGivesTheUsersSettingsBack) {
  const Json proxied = connector().start(working_nodes(lab(), 2), on_port());

  // Without the engine's copy that holds TUN's rights: refused before the
  // running connection is touched.
  EXPECT_THROW(connector().start(working_nodes(lab(), 2), on_port(engine::MODE_TUN)), TunRightsMissing);
  EXPECT_THROW(connector().start_blocking(port_, engine::MODE_TUN), TunRightsMissing);
  EXPECT_EQ(session_of(data_), proxied);
  EXPECT_TRUE(running());
  EXPECT_EQ(proxy_.local_target(), port_);

  // The copy, as `setup --tun` installs it; that takes root.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the engine's copy for TUN can be installed only as root";
  }
  fs::permissions(home_.path(), fs::perms(0755));
  const fs::path copy = engine::tun_engine_file(env_);
  platform::install_capable_file(copy, files::read_file(data_.singbox_exe).value_or(""));

  // The stand-in takes a TUN configuration and serves its mixed port; it
  // makes no adapter.
  const Json tun = connector().start(working_nodes(lab(), 2, 2), on_port(engine::MODE_TUN));
  EXPECT_EQ(platform::process_image_path(tun["pid"].get<platform::ProcessId>()), copy);
  EXPECT_EQ(tun["mode"], "tun");
  EXPECT_EQ(tun["system_proxy"], false);
  EXPECT_EQ(tun["previous_proxy"], nullptr);
  EXPECT_EQ(settings_.record(), USER_PROXY);
  EXPECT_TRUE(running());
  const int writes = settings_.writes();

  EXPECT_TRUE(connector().stop());
  EXPECT_EQ(settings_.writes(), writes);  // nothing of the user's to give back twice
  EXPECT_EQ(settings_.record(), USER_PROXY);
}

TEST_F(ConnectorTest, BrowserOnlyLeavesTheProxyAloneAndTheSecondHopIsMarked) {
  StartOptions options = on_port(engine::MODE_PROXY, SystemProxyUse::Leave);
  // A well-formed WireGuard endpoint through the pool; the stand-in carries
  // nothing through it, but the port opens.
  options.second_hop = Json{{"type", "wireguard"},
                            {"tag", "hop2"},
                            {"address", Json::array({"172.16.0.2/32"})},
                            {"private_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                            {"peers", Json::array({{{"address", "127.0.0.1"},
                                                    {"port", 2408},
                                                    {"public_key", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="},
                                                    {"allowed_ips", Json::array({"0.0.0.0/0"})}}})},
                            {"detour", "auto"}};
  const Json hop = connector().start(working_nodes(lab(), 2), options);
  const std::vector<std::string> keys = keys_of(hop);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"previous_proxy", "second_hop", "engine_start"}));
  EXPECT_EQ(hop["second_hop"], true);
  EXPECT_EQ(hop["system_proxy"], false);
  EXPECT_EQ(hop["previous_proxy"], nullptr);

  const Json plain = connector().start(working_nodes(lab(), 2), on_port(engine::MODE_PROXY, SystemProxyUse::Leave));
  EXPECT_FALSE(plain.contains("second_hop"));
  EXPECT_EQ(status_through(port_, env_.health_url), 204);
  EXPECT_TRUE(connector().stop());
  EXPECT_EQ(settings_.writes(), 0);
  EXPECT_EQ(settings_.record(), USER_PROXY);
}

TEST_F(ConnectorTest, TheBlockingEngineKeepsTheProxyOnItsPortAndRefusesTraffic) {
  connector().start(working_nodes(lab(), 2), on_port());
  // Replaces the running connection on the same port. The system proxy stays pointed there, so
  // programs that follow it are refused instead of going out directly.
  const Json block = connector().start_blocking(port_);
  EXPECT_EQ(block["blocking"], true);
  EXPECT_EQ(block["nodes"], Json::array());
  EXPECT_EQ(block["previous_proxy"], USER_PROXY);
  EXPECT_EQ(proxy_.local_target(), port_);
  EXPECT_TRUE(running());
  // No status at all and a status other than 204 both count as refusal, so the check does not
  // depend on how the engine turns the request down.
  const std::optional<int> refused = status_through(port_, env_.health_url, 5.0);
  EXPECT_NE(refused, 204);
  EXPECT_TRUE(connector().stop());
  EXPECT_EQ(settings_.record(), USER_PROXY);
}

// Each way a start can fail after the old engine is gone: nothing claims a
// connection afterwards, the proxy is where it was (on the closed port,
// refusing traffic, after a connection had set it), and the user's own
// settings come back when it is released.
TEST_F(ConnectorTest, AFailedStartLeavesNoRecordAndLosesNoSettings) {
  // `kind` is compared with the kind of the Error thrown. `breaks` runs once any earlier
  // connection is up and just before the start under test, and `pool` is called after it.
  struct Case {
    std::string name;
    std::string kind;
    std::function<void()> breaks;
    std::function<std::vector<Node>()> pool;
  };
  const auto working = [] { return working_nodes(lab(), 2); };
  const std::vector<Case> cases = {
      {"no engine file", "EngineMissing", [this] { fs::remove(data_.singbox_exe); }, working},
      {"another engine file", "EngineTampered", [this] { files::write_file(data_.singbox_exe, "#!/bin/sh\n"); },
       working},
      // The engine refuses the configuration and exits at once.
      {"an engine that dies at its start", "RuntimeError", [] {},
       [] {
         // Nodes whose fault is "refused": their links parse, so the pool is not empty, and the
         // failure comes from the engine rather than from reading the links.
         std::vector<Node> pool;
         for (const LabNode* node : lab().with_fault("refused")) {
           if (std::optional<Node> read = parsers::parse_uri(node->link)) {
             pool.push_back(*read);
           }
         }
         return pool;
       }},
  };
  for (const bool after_connection : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (after_connection ? ", replacing a connection" : ", first start"));
      install(stand_in_engine());
      settings_.set(USER_PROXY);
      std::optional<platform::ProcessId> old;
      if (after_connection) {
        old = connector().start(working_nodes(lab(), 2), on_port())["pid"].get<platform::ProcessId>();
      }
      c.breaks();
      const std::vector<Node> pool = c.pool();
      // An empty pool could make the start fail for a reason the case does not mean to test.
      ASSERT_FALSE(pool.empty());
      try {
        connector().start(pool, on_port());
        ADD_FAILURE() << "the start succeeded";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), c.kind) << e.what();
      }
      EXPECT_FALSE(fs::exists(data_.state_file));
      EXPECT_TRUE(testing::wait_until([&] { return engines_of(data_).empty(); }));
      if (!after_connection) {
        // On a first start the proxy had not been changed yet, so the user's settings are still in
        // place and stop() has nothing to release.
        EXPECT_EQ(settings_.record(), USER_PROXY);
        EXPECT_FALSE(connector().stop());
        continue;
      }
      EXPECT_FALSE(platform::process_alive(*old));
      EXPECT_EQ(proxy_.local_target(), port_);
      // Not running, yet the system proxy still names the port. It is reported as orphaned so that
      // a caller can tell this state from a plain disconnect.
      EXPECT_EQ(connector().status(), (Json{{"running", false}, {"orphaned_proxy", port_}}));
      // True although no engine runs: releasing the proxy counts as something stopped. The record
      // is gone by now, so the user's settings have to come from somewhere else.
      EXPECT_TRUE(connector().stop());
      EXPECT_EQ(settings_.record(), USER_PROXY);
    }
  }
}

TEST_F(ConnectorTest, AStartOverAnOrphanedProxyCarriesTheUsersSettings) {
  connector().start(working_nodes(lab(), 2), on_port());
  fs::remove(data_.singbox_exe);
  EXPECT_THROW(connector().start(working_nodes(lab(), 2), on_port()), EngineMissing);
  // This also replaces the connector, so the user's settings have to outlive the object that first
  // saved them.
  install(stand_in_engine());

  // As the health watch repairs an orphaned proxy: a new pool on its port.
  const Json repaired = connector().start(working_nodes(lab(), 2, 2), on_port());
  EXPECT_EQ(repaired["previous_proxy"], USER_PROXY);
  EXPECT_TRUE(connector().stop());
  EXPECT_EQ(settings_.record(), USER_PROXY);

  // Without the user's settings at hand, the application's own loopback
  // entry is never taken for them: releasing switches the proxy off.
  settings_.set(local_proxy());
  const Json over = connector().start(working_nodes(lab(), 2), on_port());
  EXPECT_EQ(over["previous_proxy"], nullptr);
  EXPECT_TRUE(connector().stop());
  // With no settings to give back, stop() switches the proxy off. Leaving the loopback entry would
  // send programs to a closed port.
  EXPECT_EQ(settings_.record(), proxy_off());
}

// Without a record, only the application's own port (the default) is
// taken for a proxy it left behind.
TEST_F(ConnectorTest, AnOrphanedProxyIsReleasedAndALiveOneIsNeverTouched) {
  struct Case {
    std::string name;
    Json settings;
    bool listener;
    bool orphaned;
  };
  const std::uint16_t ours = connector::DEFAULT_PORT;
  const std::string here = "127.0.0.1:" + std::to_string(ours);
  const std::vector<Case> cases = {
      {"loopback, nothing listens", proxy_settings(1, here, ""), false, true},
      {"per scheme, nothing listens", proxy_settings(1, "http=" + here + ";https=" + here, ""), false, true},
      {"loopback, another program listens", proxy_settings(1, here, ""), true, false},
      {"loopback but switched off", proxy_settings(0, here, ""), false, false},
      {"another port of this computer, nothing listens", local_proxy(), false, false},
      {"another machine", USER_PROXY, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.set(c.settings);
    std::optional<PortHolder> holder;
    if (c.listener) {
      holder.emplace(ours);
    }
    const Json orphan = c.orphaned ? Json(ours) : Json(nullptr);
    EXPECT_EQ(connector().orphaned_proxy_port(), c.orphaned ? std::optional<std::uint16_t>(ours) : std::nullopt);
    EXPECT_EQ(connector().status(), (Json{{"running", false}, {"orphaned_proxy", orphan}}));
    EXPECT_EQ(static_cast<bool>(connector().stop()), c.orphaned);
    EXPECT_EQ(settings_.record(), c.orphaned ? proxy_off() : c.settings);
  }
}

TEST_F(ConnectorTest, ARecordedEngineThatStillRunsIsTheConnectionAndNoStray) {
  const Json record = connector().start(working_nodes(lab(), 2), on_port());
  const auto pid = record["pid"].get<platform::ProcessId>();

  // Another connector on the folder, as a later run of the application.
  testing::MemoryProxySettings later_settings(local_proxy());
  sysproxy::SystemProxy later_proxy(later_settings);
  // It shares the folder but not the settings object, so what it knows of the connection comes
  // from the record.
  Connector later(env_, data_, system_clock(), later_proxy, [] { return false; });
  const Json status = later.status();
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pid"], pid);
  // Its parent, the start's middle process, is long gone, yet it is recorded.
  EXPECT_TRUE(later.stray_engines().empty());

  // Without the record it has no owner.
  state::clear_session(data_.state_file);
  // The process is the same as before and only the record has gone: being recorded is what kept it
  // from counting as a stray.
  EXPECT_EQ(later.stray_engines(), std::vector<platform::ProcessId>{pid});
  const connector::StrayStop stopped = later.stop_stray_engines();
  EXPECT_EQ(stopped.stopped, 1);
  EXPECT_TRUE(stopped.failed.empty());
  EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(pid); }));
}

TEST_F(ConnectorTest, RecordsAndSettingsOfAnotherShapeNeverFail) {
  struct Case {
    std::string name;
    std::string session;
    bool proxy_points_here;  // as a connection that set it leaves it
    Json kept;               // what a start over the record keeps as the user's settings
  };
  // The test's own pid runs, but not the engine's file: it is never taken
  // for the engine, nor ended.
  const std::string own_pid = std::to_string(::getpid());
  const std::vector<Case> cases = {
      {"not an object", "[1, 2]", false, USER_PROXY},
      {"torn", "{\"pid\": 12", false, USER_PROXY},
      {"members of other types",
       R"({"pid": "12", "port": "x", "mode": 3, "started_at": "soon", "nodes": 5, "system_proxy": "yes", "previous_proxy": 7})",
       false, USER_PROXY},
      {"numbers out of range, settings not an object",
       R"({"pid": -4, "port": 70000, "system_proxy": true, "previous_proxy": [1]})", true, nullptr},
      {"a pid of another program, settings of other types",
       R"({"pid": )" + own_pid + R"(, "port": )" + std::to_string(port_) +
           R"(, "system_proxy": true, "previous_proxy": {"ProxyEnable": "1", "ProxyServer": 5}})",
       true, proxy_off()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.set(c.proxy_points_here ? local_proxy() : USER_PROXY);
    files::write_file(data_.state_file, c.session);
    files::write_file(data_.run_dir / "user_proxy.json", "{\"ProxyEnable\": [");
    EXPECT_EQ(connector().status()["running"], false);
    EXPECT_TRUE(connector().stray_engines().empty());
    const Json record = connector().start(working_nodes(lab(), 1), on_port());
    EXPECT_EQ(record["previous_proxy"], c.kept);
    EXPECT_TRUE(running());
    EXPECT_TRUE(connector().stop());
    EXPECT_EQ(settings_.record(), c.kept.is_null() ? proxy_off() : c.kept);
  }
}

TEST_F(ConnectorTest, OverlappingStartsLeaveOneEngineAndARecordOfIt) {
  // Threads of one process, and a second process beside them.
  const fs::path proxy_file = home_.path() / "proxy.json";
  // The fixture's in-memory settings are invisible to another process, so this test works on a
  // file.
  testing::FileProxySettings shared_settings(proxy_file);
  sysproxy::SystemProxy shared(shared_settings);
  shared_settings.set(USER_PROXY);
  const fs::path links = home_.path() / "links.txt";
  std::string text;
  for (const LabNode* node : lab().with_fault("none")) {
    text += node->link + "\n";
  }
  files::write_file(links, text);

  // Nothing is stopped between rounds, so the second and third also overlap starts over a running
  // connection.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> starters;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
      starters.emplace_back([&, i] {
        // Each thread has its own connector, so the starts cannot rely on a lock inside one object
        // to keep them in order. The proxy object is shared among them.
        Connector own(env_, data_, system_clock(), shared, [] { return false; });
        try {
          own.start(working_nodes(lab(), 2, static_cast<std::size_t>(i) * 2), on_port());
          ++started;
        } catch (const std::exception& e) {
          ADD_FAILURE() << error_text(e);
        }
      });
    }
    // Blocks until the second process ends, while the threads above are still free to run.
    const testing::ProgramRun beside =
        testing::run_program(testing::build_program("brisvane-connector-app"),
                             {"start", data_.app_dir.string(), proxy_file.string(), std::to_string(port_),
                              env_.engine.exe_sha256, env_.health_url, links.string()});
    for (std::thread& starter : starters) {
      starter.join();
    }
    EXPECT_EQ(beside.exit_code, 0) << beside.err;
    EXPECT_EQ(started.load(), 3);
    const Json record = session_of(data_);
    ASSERT_TRUE(record.contains("pid"));
    // Any of the four starts may come last. What matters is that the one engine left is the one in
    // the record; an engine of an earlier start may take a moment to disappear, hence the wait.
    EXPECT_TRUE(testing::wait_until([&] {
      return engines_of(data_) == std::vector<platform::ProcessId>{record["pid"].get<platform::ProcessId>()};
    }));
    EXPECT_TRUE(running());
    EXPECT_EQ(record["previous_proxy"], USER_PROXY);
  }
  // The fixture's connector works on the in-memory settings, so the stop has to go through one
  // that uses the file.
  Connector last(env_, data_, system_clock(), shared, [] { return false; });
  EXPECT_TRUE(last.stop());
  EXPECT_EQ(shared_settings.record(), USER_PROXY);
}

// A process killed with SIGKILL while its start waits for the engine's port
// leaves a record of the engine it started and the proxy where it was; the
// next start ends that engine and carries the user's settings on. The
// build's fake engine, told to wait before it listens, holds the start there.
TEST_F(ConnectorTest, AKillInTheMiddleOfAStartIsRepairedByTheNextStart) {
  install(testing::build_program("brisvane-fake-engine"));
  const fs::path proxy_file = home_.path() / "proxy.json";
  testing::FileProxySettings shared_settings(proxy_file);
  sysproxy::SystemProxy shared(shared_settings);
  shared_settings.set(USER_PROXY);
  const fs::path links = home_.path() / "links.txt";
  files::write_file(links, lab().with_fault("none").front()->link + "\n");
  const std::vector<std::string> start_args = {
      "start",         data_.app_dir.string(), proxy_file.string(), std::to_string(port_), env_.engine.exe_sha256,
      env_.health_url, links.string()};

  // Runs to its end and leaves a connected engine behind, so that the killed start has something
  // to replace and user settings to carry on.
  const testing::ProgramRun first = testing::run_program(testing::build_program("brisvane-connector-app"), start_args);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto first_pid = session_of(data_)["pid"].get<platform::ProcessId>();
  EXPECT_EQ(shared.local_target(), port_);

  // The second start, in a process of its own, killed while it waits.
  const std::string app = testing::build_program("brisvane-connector-app").string();
  std::vector<std::string> words = {app};
  words.insert(words.end(), start_args.begin(), start_args.end());
  std::vector<char*> argv;
  // Pointers are taken once the list is complete, since a later insertion could move the strings
  // and leave them dangling. The environment below is built the same way.
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  // Its engine inherits the knob; the test's own engines do not.
  std::vector<std::string> environment = {"BRISVANE_FAKE_LISTEN_DELAY_MS=600000"};
  // The rest of the environment follows the knob, so the engine still gets what it would otherwise
  // inherit. Coming first, the knob is also the value getenv would normally find if the variable
  // were already set.
  for (char** variable = environ; *variable != nullptr; ++variable) {
    environment.emplace_back(*variable);
  }
  std::vector<char*> envp;
  for (std::string& variable : environment) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  // The arguments and environment are ready before the fork, so the child does nothing but execve
  // or _exit, which are allowed even if another thread held a lock at that moment.
  const pid_t starter = ::fork();
  if (starter == 0) {
    ::execve(app.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(starter, 0);
  // A new pid in the record means the old engine has been replaced while the start is still
  // waiting. The engine's delay of 600000 ms is ten minutes against ten seconds here, so the start
  // cannot finish before the kill.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const Json record = session_of(data_);
        return record.contains("pid") && record["pid"] != first_pid;
      },
      10s));
  ::kill(starter, SIGKILL);
  // Collects the killed process, so that no zombie stays behind.
  int ignored = 0;
  ::waitpid(starter, &ignored, 0);

  const Json left = session_of(data_);
  const auto waiting_pid = left["pid"].get<platform::ProcessId>();
  EXPECT_EQ(left["system_proxy"], true);
  EXPECT_EQ(left["previous_proxy"], USER_PROXY);
  EXPECT_EQ(shared.local_target(), port_);
  EXPECT_FALSE(platform::process_alive(first_pid));
  EXPECT_TRUE(platform::process_alive(waiting_pid));  // without owner, but recorded

  Connector next(env_, data_, system_clock(), shared, [] { return false; });
  // The recorded engine is alive but has not opened its port, and that must not be reported as a
  // connection.
  EXPECT_EQ(next.status()["running"], false);
  const Json repaired = next.start(working_nodes(lab(), 1), on_port());
  EXPECT_EQ(repaired["previous_proxy"], USER_PROXY);
  // The waiting engine is known only from the record the killed process left, so this shows that
  // the next start reads that record and ends the engine in it.
  EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(waiting_pid); }));
  EXPECT_EQ(engines_of(data_), std::vector<platform::ProcessId>{repaired["pid"].get<platform::ProcessId>()});
  EXPECT_TRUE(next.stop());
  EXPECT_EQ(shared_settings.record(), USER_PROXY);
}

}  // namespace
}  // namespace brisvane::lab
