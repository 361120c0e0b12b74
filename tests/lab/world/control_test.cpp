// The world's control channel against real traffic, seen through a
// client-side v2ray in front of one node: a killed node refuses at once and
// resets what it carried, a revived one carries again, a flapping one drops
// every second fresh connection, a cut one ends each connection after its
// bytes; the refusals of the channel, the program's `control` command, and
// the canary that tells which exit a request came from.

#include "async/run_blocking.h"
#include "lab_world.h"
#include "links/parsers.h"
#include "net/http_client.h"
#include "net/tls.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "v2ray_client.h"

#include "core/files.h"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisvane::lab {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr double REQUEST_TIMEOUT_S = 10.0;
constexpr auto UDP_LIMIT = std::chrono::seconds(2);

// The tests run against one world started once for the suite, and no per-test teardown restores
// it. A test that kills, flaps or cuts a node therefore has to revive it before it ends, since a
// later test may pick the same node. Counters keep growing across tests, so they are compared as
// differences.
class LabControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first and is deleted last because the world's options name a file in it.
    // That file is a small script that prints a version line.
    folder_ = new testing::TempDir();
    files::write_file(folder_->path() / "engine", "#!/bin/sh\necho 'sing-box version 1.13.19'\n");
    LabWorldOptions options;
    options.nodes = 30;
    options.engine = folder_->path() / "engine";
    world_ = new LabWorld(options);
  }
  static void TearDownTestSuite() {
    delete world_;
    delete folder_;
  }

  static const LabDescription& lab() { return world_->description(); }
  static LabWorld& world() { return *world_; }

  // The first node of fault none of that protocol and transport ("" for any).
  static const LabNode& none_node(std::string_view protocol = "", std::string_view transport = "") {
    // Both filters must hold for a node to be picked. A world without a match throws, which gtest
    // reports as a failure, so callers need no check of their own.
    for (const LabNode* node : lab().with_fault("none")) {
      if ((protocol.empty() || node->protocol == protocol) && (transport.empty() || node->transport == transport)) {
        return *node;
      }
    }
    throw std::runtime_error("no such node in the world");
  }

  static V2rayClient client_for(const LabNode& node) {
    const std::optional<Node> read = parsers::parse_uri(node.link);
    if (!read) {
      throw std::runtime_error("unreadable link: " + node.link);
    }
    return V2rayClient({read->tagged("node")}, lab().ca_file);
  }

  // With reuse the six requests of the flapping test could share one connection, and the relay
  // would have nothing to drop in turn.
  static net::ClientOptions client_options() {
    net::ClientOptions options;
    options.connector.tls = net::trust_for(lab().env.ca_bundle);
    options.connector.reuse = net::ConnectionReuse::CloseEach;  // each request a fresh connection to the node
    return options;
  }

  // A GET through the proxy (none: straight); none when it failed.
  static std::optional<net::Response> get(const std::optional<std::string>& proxy, const std::string& url) {
    net::Request request;
    request.url = url;
    request.proxy = proxy;
    request.timeout_s = REQUEST_TIMEOUT_S;
    // Any failure, a reset as much as a time-out, becomes none, so a test has to check for a
    // response before reading its status.
    try {
      return net::fetch_blocking(std::move(request), client_options());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  static bool health_through(const V2rayClient& client) {
    const std::optional<net::Response> health = get(client.proxy(0), lab().env.health_url);
    return health && health->status == 204;
  }

  static int port_of(const std::string& url) {
    const std::size_t colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1));
  }

  static testing::TempDir* folder_;
  static LabWorld* world_;
};

testing::TempDir* LabControlTest::folder_ = nullptr;
LabWorld* LabControlTest::world_ = nullptr;

bool tcp_connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TEST_F(LabControlTest, KilledNodeRefusesAtOnceResetsWhatItCarriedAndRevives) {
  // A shadowsocks node, whose UDP goes through the relay as well.
  const LabNode& node = none_node("shadowsocks");
  ASSERT_TRUE(node.controllable);
  const V2rayClient client = client_for(node);
  const Environment& env = lab().env;
  // Both paths must work before the kill; otherwise the failures after it would prove nothing.
  ASSERT_TRUE(health_through(client));
  ASSERT_TRUE(stun_through_socks(client.ports(0).socks, env.stun_host, env.stun_port, UDP_LIMIT));
  HeldTunnel held(client.ports(0).http, port_of(env.health_url), "/generate_204", std::chrono::seconds(5));

  const NodeControlState killed = world().kill_node(node.id);
  EXPECT_EQ(killed.state, "killed");
  // The answer to the kill itself must already show no open connection, so the relay may not leave
  // the resets for later.
  EXPECT_EQ(killed.open, 0u);
  EXPECT_TRUE(held.wait_closed(std::chrono::seconds(2))) << "the connection held across the kill was not ended";
  // Goes straight to the node's port, so the refusal is seen without the client's retries in
  // between.
  EXPECT_FALSE(tcp_connects(node.port));
  // v2ray as the client tries a refused connect five times within 2 s.
  const auto start = Clock::now();
  EXPECT_FALSE(health_through(client));
  // 4 s leaves room for the 2 s of retries and stays below the 10 s request limit, which a hanging
  // request would use up.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 4.0) << "a request through it hung";
  EXPECT_FALSE(stun_through_socks(client.ports(0).socks, env.stun_host, env.stun_port, UDP_LIMIT));
  EXPECT_EQ(world().node_state(node.id).state, "killed");

  EXPECT_EQ(world().revive_node(node.id).state, "alive");
  EXPECT_TRUE(tcp_connects(node.port));
  EXPECT_TRUE(health_through(client));
  EXPECT_TRUE(stun_through_socks(client.ports(0).socks, env.stun_host, env.stun_port, UDP_LIMIT));
}

TEST_F(LabControlTest, FlappingNodeDropsEverySecondFreshConnection) {
  // Over TCP: v2ray as the client takes a WebSocket upgrade for part of its
  // dial and dials again when it fails, which hides the drop.
  const LabNode& node = none_node("vmess", "tcp");
  const V2rayClient client = client_for(node);
  ASSERT_TRUE(health_through(client));

  // The reply is the baseline: the counters run since the world started and already include the
  // request above.
  const NodeControlState before = world().flap_node(node.id);
  EXPECT_EQ(before.state, "flapping");
  std::vector<bool> carried;
  for (int i = 0; i < 6; ++i) {
    carried.push_back(health_through(client));
  }
  // The turn starts with the flap call: the first connection after it is carried, the second
  // dropped, and so on.
  EXPECT_EQ(carried, (std::vector<bool>{true, false, true, false, true, false}));
  const NodeControlState after = world().node_state(node.id);
  // Six accepted for six requests shows that no dial was repeated behind the test's back, which
  // would also shift the pattern; three of them were dropped.
  EXPECT_EQ(after.accepted - before.accepted, 6u);
  EXPECT_EQ(after.reset - before.reset, 3u);

  world().revive_node(node.id);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(health_through(client)) << i;
  }
}

// What a download brought before it ended, well or not.
struct Download {
  // Set only for an answer that ended properly with status 200; `bytes` counts whatever arrived in
  // either case.
  bool complete = false;
  std::size_t bytes = 0;
};

asio::awaitable<Download> download(std::string proxy, std::string url, net::ClientOptions options) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  net::HttpClient client(executor, std::move(options));
  net::Request request;
  request.url = std::move(url);
  request.proxy = std::move(proxy);
  request.timeout_s = REQUEST_TIMEOUT_S;
  request.max_body_bytes = 100'000'000;
  Download got;
  // Counts the pieces without keeping them. `got` lives in the coroutine frame, so the reference
  // stays valid while the fetch is suspended, and the count survives a transfer that breaks off.
  const net::BodySink sink = [&got](std::string_view piece) {
    got.bytes += piece.size();
    return true;
  };
  const Outcome<net::Response> outcome = co_await client.try_fetch_streamed(std::move(request), sink);
  got.complete = outcome.ok() && outcome->status == 200;
  co_return got;
}

TEST_F(LabControlTest, CutNodeEndsEachConnectionAfterItsBytes) {
  // A fifth of the whole body, so the cut falls well inside a download that has first shown it can
  // finish uncut.
  constexpr std::uint64_t CUT = 4'000'000;
  constexpr std::size_t WHOLE = 20'000'000;
  const LabNode& node = none_node("vless");
  const V2rayClient client = client_for(node);
  const std::string url = expand_url(lab().env.speed_url, {{"n", std::to_string(WHOLE)}});
  const Download whole = async::run_blocking(download(client.proxy(0), url, client_options()));
  ASSERT_TRUE(whole.complete);
  ASSERT_EQ(whole.bytes, WHOLE);

  const NodeControlState cut = world().cut_node(node.id, CUT);
  EXPECT_EQ(cut.state, "cut");
  EXPECT_EQ(cut.cut_bytes, CUT);
  // The relay counts the request, the protocol and TLS too, so a little less arrives.
  const Download ended = async::run_blocking(download(client.proxy(0), url, client_options()));
  EXPECT_FALSE(ended.complete);
  EXPECT_LT(ended.bytes, CUT);
  // More than 3,000,000 bytes must arrive: the connection has to end near its count and not at the
  // start.
  EXPECT_GT(ended.bytes, CUT * 3 / 4);
  // One reset means one connection was cut; a download repeated after the cut would run into the
  // same limit and add a second.
  EXPECT_EQ(world().node_state(node.id).reset - cut.reset, 1u);
  // Short connections stay below it and pass.
  EXPECT_TRUE(health_through(client));

  world().revive_node(node.id);
  EXPECT_TRUE(async::run_blocking(download(client.proxy(0), url, client_options())).complete);
}

TEST_F(LabControlTest, ChannelRefusesWhatItCannotDoWithAClientError) {
  const std::string none = std::to_string(none_node().id);
  const std::string silent = std::to_string(lab().with_fault("silent").front()->id);
  const LabNode* first = lab().with_fault("none")[0];
  const std::string address_of_a = first->server + ":" + std::to_string(first->port);
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string said;  // in the error message
  };
  // The statuses follow the order of the channel's checks. Ids start at 0, so the node count
  // itself is the first id outside the world; a silent node exists but has no relay, hence 409; an
  // unknown action is 404 even with the right method, and a known one with the wrong method is
  // 405.
  const std::vector<Case> cases = {
      {"POST", "/nodes/" + std::to_string(lab().nodes.size()) + "/kill", 404, "нет"},
      {"GET", "/nodes/x", 404, "«x»"},
      {"POST", "/nodes/" + silent + "/kill", 409, "(silent) не управляется"},
      {"GET", "/nodes/" + silent, 409, "не управляется"},
      {"POST", "/nodes/" + none + "/cut?bytes=0", 400, "bytes=N"},
      {"POST", "/nodes/" + none + "/cut?bytes=abc", 400, "bytes=N"},
      {"POST", "/nodes/" + none + "/cut", 400, "bytes=N"},
      {"POST", "/nodes/" + none + "/explode", 404, "explode"},
      {"GET", "/nodes/" + none + "/kill", 405, "POST"},
      {"POST", "/canary", 405, "GET"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.method + " " + one.path);
    net::Request request;
    request.method = one.method;
    request.url = lab().control_url + one.path;
    // Fetched directly and not through ControlClient, which would turn the status into an
    // exception that carries only the message.
    const net::Response answer = net::fetch_blocking(std::move(request));
    EXPECT_EQ(answer.status, one.status);
    const std::optional<Json> body = parse_json(answer.body);
    ASSERT_TRUE(body && (*body)["error"].is_string()) << answer.body;
    EXPECT_NE((*body)["error"].get<std::string>().find(one.said), std::string::npos) << answer.body;
  }
  EXPECT_EQ(world().node_state(none_node().id).state, "alive") << "a refused cut changed the node";

  // LabWorld hands on the world's message.
  try {
    world().kill_node(std::stoi(silent));
    ADD_FAILURE() << "an uncontrollable node was killed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("не управляется"), std::string::npos) << e.what();
  }
  EXPECT_THROW(world().cut_node(none_node().id, 0), ControlError);

  // Exactly the nodes that carry traffic as they should are controllable.
  for (const LabNode& node : lab().nodes) {
    // The prefix covers blocks_ports, blocks_udp and blocks_local, which the channel's 409 text
    // lists. The flag in the description and the channel's own answer are checked separately, so a
    // disagreement between the two shows up here.
    const bool carries = node.fault == "none" || node.fault.starts_with("blocks_");
    EXPECT_EQ(node.controllable, carries) << node.id << " " << node.fault;
    net::Request request;
    request.url = lab().control_url + "/nodes/" + std::to_string(node.id);
    EXPECT_EQ(net::fetch_blocking(std::move(request)).status, carries ? 200 : 409) << node.id;
  }
}

TEST_F(LabControlTest, ControlCommandActsOnNodesAndSaysWhat) {
  const std::string file = world().description_file().string();
  const std::string a = std::to_string(lab().with_fault("none")[0]->id);
  const std::string b = std::to_string(lab().with_fault("none")[1]->id);
  const std::string silent = std::to_string(lab().with_fault("silent").front()->id);
  const LabNode* first = lab().with_fault("none")[0];
  const std::string address_of_a = first->server + ":" + std::to_string(first->port);
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out;  // in standard output
    std::string err;  // in standard error
  };
  // The order matters, as each run finds the nodes as the last one left them: both are killed, `a`
  // is cut, both are revived, then `a` flaps. The flap takes hold although the refused `silent`
  // makes the code 1, and neither the refused cut nor the usage errors disturb it, so the later
  // state by address still reads flapping.
  const std::vector<Case> cases = {
      {{"kill", a, b}, 0, "узел " + a + ": killed", ""},
      {{"state", b}, 0, "узел " + b + ": killed", ""},
      {{"cut", "1000", a}, 0, "узел " + a + ": cut после 1000 байт", ""},
      {{"revive", a, b}, 0, "узел " + b + ": alive", ""},
      {{"flap", a, silent}, 1, "узел " + a + ": flapping", "не управляется"},
      {{"state", "99999"}, 1, "", "узла «99999» нет"},
      {{"cut", "0", a}, 1, "", "bytes=N"},
      {{"canary"}, 0, "запросов: ", ""},
      {{"kill"}, 2, "", "не указаны номера узлов"},
      {{"cut", "x", a}, 2, "", "сначала число байт"},
      {{"canary", a}, 2, "", "лишний аргумент"},
      {{"kill", "x"}, 2, "", "номер или адрес узла"},
      {{"state", address_of_a}, 0, "узел " + a + ": flapping", ""},
      {{"explode", a}, 2, "", "неизвестное действие"},
      {{}, 2, "", "не указано действие"},
  };
  for (const Case& one : cases) {
    std::vector<std::string> args = {"control", "--description", file};
    args.insert(args.end(), one.words.begin(), one.words.end());
    const testing::ProgramRun run = testing::run_program(world_program(), args);
    SCOPED_TRACE(::testing::PrintToString(one.words) + "\n" + run.out + run.err);
    EXPECT_EQ(run.exit_code, one.code);
    EXPECT_NE(run.out.find(one.out), std::string::npos);
    EXPECT_NE(run.err.find(one.err), std::string::npos);
  }
  EXPECT_EQ(world().node_state(std::stoi(a)).state, "flapping");
  // `b` was revived by the table; `a` still flaps and would disturb a later test.
  world().revive_node(std::stoi(a));

  const testing::ProgramRun missing =
      testing::run_program(world_program(), {"control", "--description", file + ".gone", "state", a});
  // An unreadable description gives 1 and not 2, since the arguments themselves were well formed.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("не читается"), std::string::npos) << missing.err;
}

TEST_F(LabControlTest, CanaryCountsWhatReachesItAndFromWhere) {
  const LabNode& node = none_node();
  ASSERT_TRUE(node.expect.exit_ip.has_value());
  const V2rayClient client = client_for(node);
  // The log is shared by the suite, so it is emptied first for the exact count of 2 below.
  world().reset_canary();
  // The wall clock, as the canary stamps its entries with it; a steady clock could not be compared
  // with them.
  const double start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  const std::optional<net::Response> direct = get(std::nullopt, lab().canary_url + "direct");
  ASSERT_TRUE(direct && direct->status == 200);
  EXPECT_FALSE(direct->body.empty());
  const std::optional<net::Response> through = get(client.proxy(0), lab().canary_url + "through?n=1");
  ASSERT_TRUE(through && through->status == 200);

  const double end = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::vector<CanaryRequest> seen = world().canary_requests();
  ASSERT_EQ(seen.size(), 2u);
  // The source tells the way taken: a direct request shows the home address, one through the node
  // shows the node's exit.
  EXPECT_EQ(seen[0].source, lab().home_address);
  EXPECT_EQ(seen[0].path, "/direct");
  EXPECT_EQ(seen[1].source, *node.expect.exit_ip);
  EXPECT_EQ(seen[1].path, "/through?n=1");
  for (const CanaryRequest& request : seen) {
    EXPECT_GE(request.at, start);
    EXPECT_LE(request.at, end);
  }
  EXPECT_LE(seen[0].at, seen[1].at);

  world().reset_canary();
  EXPECT_TRUE(world().canary_requests().empty());
}

}  // namespace
}  // namespace brisvane::lab
