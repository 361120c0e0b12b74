// The stand-in as a process: its version and key commands, a batch of 64
// ports, its log file, what it cannot carry, and that neither it nor its
// v2ray outlives the process above it.

#include "config_shapes.h"
#include "lab_support.h"
#include "unprivileged.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>

namespace brisvane::lab::testing {
namespace {

// Drives the engine program from outside: through its command line, its ports, its log file and
// the process table. Most of the running tests have one shape: a TempDir for files, an Origin as
// the HTTP target, V2rayServers as the far end, then an EngineRun on a configuration built for
// free ports. The ports are awaited before a request is sent, since an earlier one could fail
// merely because nothing listens yet. Declaration order matters: C++ destroys locals in reverse,
// so the engine goes before the servers and the folder it was given. Looking up the v2ray child
// gives nullopt while there is none, so callers poll it.
std::optional<pid_t> v2ray_child(pid_t engine) {
  for (const auto& child : children_of(engine)) {
    if (child.name == "v2ray") {
      return child.pid;
    }
  }
  return std::nullopt;
}

// Blank lines inside the text are kept, but a final newline adds no extra entry: "a\n\nb\n" gives
// "a", "" and "b". The version test relies on this when it expects an empty second line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream split(text);
  for (std::string line; std::getline(split, line);) {
    out.push_back(line);
  }
  return out;
}

TEST(EngineCommand, VersionPrintsTheEnginesLines) {
  ProcessResult result = run_process({engine_program().string(), "version"});
  EXPECT_EQ(result.exit_code, 0);
  auto lines = lines_of(result.out);
  // Has to stop the test on failure, because the checks below index up to lines[5].
  ASSERT_GE(lines.size(), 6U);
  EXPECT_EQ(lines[0], "sing-box version 1.13.19");
  EXPECT_EQ(lines[1], "");
  EXPECT_TRUE(lines[2].starts_with("Environment: "));
  EXPECT_TRUE(lines[3].starts_with("Tags: "));
  EXPECT_EQ(lines[4], "Revision: b5ebaa1fc0f2b94256180b95468e73ef53caa27d");
  EXPECT_TRUE(lines[5].starts_with("CGO: "));
}

TEST(EngineCommand, WireGuardKeyPairIsARealX25519Pair) {
  ProcessResult result = run_process({engine_program().string(), "generate", "wg-keypair"});
  ASSERT_EQ(result.exit_code, 0);
  std::smatch match;
  // A 32-byte key is 43 base64 characters and one "=". regex_match covers the whole output, so an
  // extra line before, between or after the two keys fails.
  static const std::regex form("^PrivateKey: ([A-Za-z0-9+/]{43}=)\nPublicKey: ([A-Za-z0-9+/]{43}=)\n$");
  ASSERT_TRUE(std::regex_match(result.out, match, form)) << result.out;
  auto decode = [](const std::string& text) {
    // 44 characters are 11 groups of 4, and EVP_DecodeBlock writes 3 bytes for each, 33 in all. It
    // counts the padding as a zero byte, so the buffer needs one byte more than the key.
    std::string out(33, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Drops the padding byte. Another count, such as -1 for malformed input, leaves an empty
    // string, which the size check on the private key or the final comparison then reports.
    out.resize(n == 33 ? 32 : 0);
    return out;
  };
  std::string private_key = decode(match[1]);
  std::string public_key = decode(match[2]);
  ASSERT_EQ(private_key.size(), 32U);
  // OpenSSL computes the public half from the printed private key on its own, so two unrelated
  // random strings in the right format would not pass.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(private_key.data()), 32);
  ASSERT_NE(key, nullptr);
  std::string derived(32, '\0');
  // Goes in as the size of the buffer and comes back as the number of bytes written.
  std::size_t length = derived.size();
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(derived.data()), &length);
  EVP_PKEY_free(key);
  EXPECT_EQ(derived, public_key);
  // Two runs, two pairs.
  ProcessResult again = run_process({engine_program().string(), "generate", "wg-keypair"});
  EXPECT_NE(again.out, result.out);
}

TEST(EngineRunning, ABatchOfSixtyFourPortsAcceptsAndCarriesEveryPort) {
  TempDir dir;
  Origin origin;
  V2rayServers servers(dir, {{"vmess", true, false}}, nullptr);
  // The 64 nodes are copies of one outbound, so a single server is enough for the whole batch.
  std::vector<Json> nodes(64, servers.outbound(0));
  auto ports = free_ports(64);
  EngineRun engine(dir, batch_config(nodes, ports));
  ASSERT_TRUE(engine.wait_ports(ports)) << engine.output();
  // Requests go through indexes 0, 31 and 63, both ends and the middle of the batch.
  for (std::uint16_t port : {ports.front(), ports[31], ports.back()}) {
    EXPECT_EQ(http_via_proxy(port, origin.url("/")).status, 200);
  }
}

// Outbounds v2ray 4.34 cannot speak are accepted and carry nothing, while
// the rest of the same configuration works.
TEST(EngineRunning, WhatV2rayCannotCarryFailsAloneAndTheRestWorks) {
  TempDir dir;
  Origin origin;
  V2rayServers servers(dir, {{"vless", false, false}}, nullptr);
  Json live = servers.outbound(0);
  auto uncarried = parsed_node_outbounds();  // REALITY, gRPC, hysteria2, httpupgrade, HTTP, 2022 ciphers ...
  // The working node comes first, so ports[0] is the control and the loop over the failing nodes
  // starts at 1.
  std::vector<Json> nodes = {live};
  for (auto& node : uncarried) {
    // Pointed at a port where a real server listens, so that a failure below cannot be put down to
    // an unreachable address.
    node["server"] = "127.0.0.1";
    node["server_port"] = servers.port(0);
    if (node["type"] == "vmess" || node["type"] == "shadowsocks") {
      continue;  // these two are carried: they would reach the port and fail its protocol instead
    }
    nodes.push_back(node);
  }
  // Counted after the filter above, so that ports[i] belongs to nodes[i].
  auto ports = free_ports(nodes.size());
  EngineRun engine(dir, batch_config(nodes, ports));
  ASSERT_TRUE(engine.wait_ports(ports)) << engine.output();
  EXPECT_EQ(http_via_proxy(ports[0], origin.url("/")).status, 200);
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i].dump());
    // The same port is tried with both proxy protocols: the failure is expected as a 502 over HTTP
    // and as status 0 over SOCKS5.
    EXPECT_EQ(http_via_proxy(ports[i], origin.url("/")).status, 502);
    EXPECT_EQ(socks5_via_proxy(ports[i], origin.port(), "/").status, 0);
  }
  // Asked again after the failures, to show that they did not take the working node down with
  // them.
  EXPECT_EQ(http_via_proxy(ports[0], origin.url("/")).status, 200);
}

// The working configurations route as the engine would: in proxy mode
// through the pool; in TUN mode the mixed port stays and private addresses
// go direct; the second hop's
// WireGuard endpoint carries nothing; the blocking configuration refuses
// everything in proxy mode and lets the local network through in TUN mode.
TEST(EngineRunning, WorkingAndBlockingConfigurationsRouteAsTheEngineWould) {
  TempDir dir;
  Origin origin;
  TestCa ca(dir.path());
  V2rayServers servers(dir, {{"trojan", false, true}}, &ca);
  std::vector<Json> pool = {servers.outbound(0)};
  // The health check URL is on the test's own origin, so probing needs no outside network.
  const std::string health = origin.url("/generate_204");
  struct Case {
    std::string what;
    // A function of the port, because the loop takes a fresh port for each case. The lambdas
    // capture by reference, so pool and health must outlive the table.
    std::function<Json(std::uint16_t)> config;
    int status;
  };
  const std::vector<Case> cases = {
      {"proxy", [&](std::uint16_t p) { return proxy_config(pool, p, health); }, 200},
      {"tun", [&](std::uint16_t p) { return tun_config(pool, p, health); }, 200},
      {"tun with second hop", [&](std::uint16_t p) { return with_second_hop(tun_config(pool, p, health)); }, 200},
      {"proxy with second hop", [&](std::uint16_t p) { return with_second_hop(proxy_config(pool, p, health)); }, 502},
      {"blocking proxy", [&](std::uint16_t p) { return blocking_config(p, false); }, 0},
      {"blocking tun", [&](std::uint16_t p) { return blocking_config(p, true); }, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint16_t port = free_ports(1).front();
    // The CA handed to the servers goes to the engine as well, since the trojan node runs over TLS
    // and its certificate has to verify.
    EngineRun engine(dir, c.config(port), &ca);
    ASSERT_TRUE(engine.wait_ports({port})) << engine.output();
    EXPECT_EQ(http_via_proxy(port, origin.url("/")).status, c.status);
  }
}

TEST(EngineRunning, WritesItsLogAsTheLogBlockSays) {
  TempDir dir;
  Origin origin;
  Json hysteria2 = parsed_node_outbounds()[5];
  // Guards the fixed index above: if the list of parsed nodes is reordered, the test stops here
  // instead of failing on log texts later.
  ASSERT_EQ(hysteria2["type"], "hysteria2");
  auto ports = free_ports(2);
  // The direct outbound is node 0 and hysteria2 is node 1, which is where the tag n1 in the
  // expected log lines comes from.
  auto config = [&](Json log) {
    Json c = batch_config({{{"type", "direct"}}, hysteria2}, ports);
    c["log"] = std::move(log);
    return c;
  };
  struct Case {
    std::string what;
    Json log;
    std::regex first_line;  // of the file, after the start
    bool info_lines;
  };
  auto file = [&](const std::string& name) { return (dir.path() / name).string(); };
  const std::vector<Case> cases = {
      {"info with timestamps",
       {{"level", "info"}, {"output", file("info.log")}, {"timestamp", true}},
       std::regex("^[+-]\\d{4} \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} (INFO|WARN) .*"),
       true},
      {"warn without timestamps",
       {{"level", "warn"}, {"output", file("warn.log")}},
       std::regex("^WARN outbound/hysteria2\\[n1\\]: carries no traffic in the stand-in .*"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.log["output"].get<std::string>();
    {
      // Lives in an inner scope so that the engine is gone before the file is read for the checks.
      // The next pass uses the same two ports, which also have to be free by then.
      EngineRun engine(dir, config(c.log));
      ASSERT_TRUE(engine.wait_ports(ports)) << engine.output();
      EXPECT_EQ(http_via_proxy(ports[0], origin.url("/")).status, 200);
      EXPECT_EQ(http_via_proxy(ports[1], origin.url("/")).status, 502);
      // The client can have its 502 before the line is in the file, so the test polls for it.
      ASSERT_TRUE(wait_until([&] { return read_file(path).find("ERROR") != std::string::npos; })) << read_file(path);
    }
    auto lines = lines_of(read_file(path));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.front(), c.first_line)) << lines.front();
    std::string log = read_file(path);
    // Compares two booleans, so it works both ways: the line must be there at level info and must
    // be absent at level warn.
    EXPECT_EQ(log.find("inbound connection from") != std::string::npos, c.info_lines) << log;
    // The error line is required in both cases, as neither level filters out errors.
    EXPECT_NE(log.find("connection: open connection to 127.0.0.1:" + std::to_string(origin.port()) +
                       " using outbound/hysteria2[n1]"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\x1b["), std::string::npos) << "no colours in a file";
  }
  // Disabled: no file at all.
  auto disabled = file("disabled.log");
  // An output path is still given, so a missing file shows that "disabled" wins over "output".
  Json off = config({{"disabled", true}, {"output", disabled}});
  EngineRun engine(dir, off);
  ASSERT_TRUE(engine.wait_ports(ports));
  EXPECT_EQ(http_via_proxy(ports[1], origin.url("/")).status, 502);
  EXPECT_FALSE(std::filesystem::exists(disabled));
}

// v2ray reads its configuration (node credentials among it) from a private
// folder; once it has started, the folder is gone, and so is one that a
// stand-in killed before its v2ray started had left.
TEST(EngineRunning, V2raysConfigurationDoesNotStayOnDisk) {
  TempDir dir;
  Origin origin;
  V2rayServers servers(dir, {{"vless", true, false}}, nullptr);
  auto private_tmp = dir.path() / "private-tmp";
  std::filesystem::create_directories(private_tmp);
  // The pid of a process that has already exited. A folder named after it looks like one whose
  // owner is dead.
  pid_t gone = 0;
  {
    Spawned finished({"/bin/true"});
    gone = finished.pid();
    ASSERT_TRUE(finished.wait_exit(10s).has_value());
  }
  auto left_behind = private_tmp / ("brisvane-lab-engine-" + std::to_string(gone) + "-Ab12Cd");
  std::filesystem::create_directories(left_behind);
  std::ofstream(left_behind / "v2ray.json") << "{}";
  auto ports = free_ports(1);
  // TMPDIR moves the engine's temporary folders into one that is used for nothing else, so
  // checking that it is empty covers both the new folder and the planted one.
  EngineRun engine(dir, batch_config({servers.outbound(0)}, ports), nullptr, {"TMPDIR=" + private_tmp.string()});
  ASSERT_TRUE(engine.wait_ports(ports)) << engine.output();
  EXPECT_EQ(http_via_proxy(ports[0], origin.url("/")).status, 200);
  EXPECT_TRUE(wait_until([&] { return std::filesystem::is_empty(private_tmp); }));
}

// Run by the test's own user and by an ordinary one: for the latter,
// Debian's v2ray, a file with a capability, drops a death signal set before
// exec.
class EngineLifetime : public ::testing::TestWithParam<RunAs> {
 protected:
  void SetUp() override {
    std::optional<std::vector<std::string>> words = run_as_words(GetParam());
    if (!words) {
      GTEST_SKIP() << "root without setpriv (util-linux): cannot run the stand-in as an unprivileged user";
    }
    prefix_ = *words;
    std::filesystem::create_directory(dir_.path() / "tmp");
    if (!prefix_.empty()) {
      // That user reads its configuration here and makes its private folder in tmp/.
      std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
      std::filesystem::permissions(dir_.path() / "tmp", std::filesystem::perms::all);
    }
    servers_ = std::make_unique<V2rayServers>(dir_, std::vector<NodeKind>{{"vmess", false, false}}, nullptr);
  }
  void TearDown() override {
    // A v2ray that outlived its stand-in is no stray for the tests after this one.
    if (v2ray_ && process_alive(*v2ray_) && read_file("/proc/" + std::to_string(*v2ray_) + "/comm") == "v2ray\n") {
      ::kill(*v2ray_, SIGKILL);
    }
  }

  // Waits for the stand-in's v2ray and checks that it carries traffic as that user.
  void expect_working_v2ray(pid_t engine, std::uint16_t port) {
    ASSERT_TRUE(wait_until([&] { return (v2ray_ = v2ray_child(engine)).has_value(); }));
    Origin origin;
    EXPECT_EQ(http_via_proxy(port, origin.url("/")).status, 200);
  }

  TempDir dir_;
  std::vector<std::string> prefix_;  // before the stand-in's program
  std::unique_ptr<V2rayServers> servers_;
  std::optional<pid_t> v2ray_;
};

TEST_P(EngineLifetime, KilledHardItTakesItsV2rayAlong) {
  auto ports = free_ports(1);
  EngineRun engine(dir_, batch_config({servers_->outbound(0)}, ports), nullptr, {}, prefix_);
  ASSERT_TRUE(engine.wait_ports(ports)) << engine.output();
  expect_working_v2ray(engine.pid(), ports[0]);
  ASSERT_TRUE(v2ray_.has_value());
  engine.kill_hard();
  EXPECT_TRUE(wait_until([&] { return !process_alive(*v2ray_); }, 3s)) << "v2ray outlived the stand-in";
}

// The stand-in's parent dies: the stand-in and its v2ray follow.
TEST_P(EngineLifetime, ItNeverOutlivesItsParent) {
  auto ports = free_ports(1);
  auto config = dir_.write("parent.json", batch_config({servers_->outbound(0)}, ports).dump());
  auto pid_file = dir_.path() / "engine.pid";
  // The shell starts the stand-in, reports its pid and then waits as `sleep`.
  std::vector<std::string> argv = {"/bin/sh", "-c", "\"$@\" >/dev/null 2>&1 & echo $! > \"$0\"; exec sleep 60",
                                   pid_file.string()};
  argv.insert(argv.end(), prefix_.begin(), prefix_.end());
  argv.insert(argv.end(), {engine_program().string(), "run", "-c", config.string()});
  Spawned parent(argv, {"TMPDIR=" + (dir_.path() / "tmp").string()});
  ASSERT_TRUE(wait_until([&] { return !read_file(pid_file).empty() && port_accepts(ports[0]); }));
  pid_t engine = std::stoi(read_file(pid_file));
  expect_working_v2ray(engine, ports[0]);
  ASSERT_TRUE(v2ray_.has_value());
  parent.kill_hard();
  EXPECT_TRUE(wait_until([&] { return !process_alive(engine) && !process_alive(*v2ray_); }, 3s));
}

INSTANTIATE_TEST_SUITE_P(EitherUser, EngineLifetime, ::testing::Values(RunAs::Caller, RunAs::Unprivileged),
                         [](const ::testing::TestParamInfo<RunAs>& info) { return run_as_name(info.param); });

}  // namespace
}  // namespace brisvane::lab::testing
