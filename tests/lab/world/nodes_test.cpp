// The lab's nodes behave as their description says, seen through a
// client-side v2ray that speaks each node's protocol: what reaches the
// connectivity check, which exit address and country the geolocation
// stand-ins see, what the blocks block, when the DPI relays cut, and what
// never answers at all.

#include "async/run_blocking.h"
#include "net/http_client.h"
#include "net/tls.h"
#include "links/parsers.h"
#include "lab_world.h"
#include "support/temp_dir.h"
#include "v2ray_client.h"

#include "core/files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <future>

namespace brisvane::lab {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double REQUEST_TIMEOUT_S = 4.0;
constexpr auto UDP_LIMIT = std::chrono::seconds(2);
// Goes into the world's options and is compared again with each node's description, so the DPI
// test notices if the setting does not arrive.
constexpr double CUT_AFTER_S = 2.0;

// One world serves the whole suite, built once before the first test and shared through static
// pointers. The tests only read its description and send traffic, so they do not depend on each
// other's order.
class LabNodesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir();
    // A shell script that prints a version line stands in for the engine. It is written before the
    // world is built, because the options carry its path.
    files::write_file(folder_->path() / "engine", "#!/bin/sh\necho 'sing-box version 1.13.19'\n");
    LabWorldOptions options;
    // The size assertions in the tests, such as more than 60 nodes in the first one and at least 3
    // with "dpi_cut", rest on the mix that this count and seed produce. Check them when changing
    // either number.
    options.nodes = 150;
    options.seed = 3;
    options.cut_after_s = CUT_AFTER_S;
    options.engine = folder_->path() / "engine";
    world_ = new LabWorld(options);
  }
  static void TearDownTestSuite() {
    // The world goes first because its options name a file inside the folder.
    delete world_;
    delete folder_;
  }

  static const LabDescription& lab() { return world_->description(); }

  // The pointers lead into the world's own description, so they stay good until the suite is torn
  // down. The order of the description is kept.
  static std::vector<const LabNode*> with_faults(std::initializer_list<std::string_view> faults) {
    std::vector<const LabNode*> out;
    for (const LabNode& node : lab().nodes) {
      if (std::find(faults.begin(), faults.end(), node.fault) != faults.end()) {
        out.push_back(&node);
      }
    }
    return out;
  }

  // A link that does not parse is recorded as a test failure and yields an empty object, so the
  // caller's list keeps its length and its indexes.
  static Json outbound_of(const LabNode& node) {
    const std::optional<Node> read = parsers::parse_uri(node.link);
    EXPECT_TRUE(read.has_value()) << node.link;
    return read ? read->tagged("node") : Json::object();
  }

  // Outbound i belongs to nodes[i]; the tests rely on this when they ask the client for proxy(i)
  // or ports(i).
  static V2rayClient client_for(const std::vector<const LabNode*>& nodes) {
    std::vector<Json> outbounds;
    for (const LabNode* node : nodes) {
      outbounds.push_back(outbound_of(*node));
    }
    return V2rayClient(outbounds, lab().ca_file);
  }

  // A GET through the proxy; the status, or none when the request failed.
  static std::optional<net::Response> get(const std::string& proxy, const std::string& url,
                                          net::TlsVerify verify = net::TlsVerify::On) {
    net::Request request;
    request.url = url;
    request.proxy = proxy;
    request.timeout_s = REQUEST_TIMEOUT_S;
    request.verify = verify;
    request.redirects = net::Redirects::Keep;
    net::ClientOptions options;
    options.connector.tls = net::trust_for(lab().env.ca_bundle);
    options.connector.reuse = net::ConnectionReuse::CloseEach;
    // A failed request is an expected result for many nodes, so an exception becomes an empty
    // value and does not escape into the future of the calling thread.
    try {
      return net::fetch_blocking(std::move(request), options);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  static testing::TempDir* folder_;
  static LabWorld* world_;
};

testing::TempDir* LabNodesTest::folder_ = nullptr;
LabWorld* LabNodesTest::world_ = nullptr;

// What the checks found through one node, in the description's terms.
struct Found {
  // An empty optional means the check was not made, which differs from a check that failed. The
  // test compares these fields directly with the optionals of the description, so the two kinds of
  // absence must not be mixed.
  bool alive = false;
  std::optional<std::string> exit_ip;
  std::optional<std::string> country;
  std::optional<std::string> trace_ip;
  std::optional<bool> ports_ok;
  std::optional<bool> udp_ok;
  std::optional<bool> local_ok;
};

// Returns "" when there is no response, when the status is not 200, when the body is not a JSON
// object or when the value is not a string. An expected address therefore never matches a failed
// lookup.
std::string field(const std::optional<net::Response>& response, const std::string& name) {
  if (!response || response->status != 200) {
    return "";
  }
  const std::optional<Json> object = parse_json(response->body);
  return object && object->is_object() && (*object)[name].is_string() ? (*object)[name].get<std::string>() : "";
}

TEST_F(LabNodesTest, CarriedNodesBehaveAsDescribed) {
  const std::vector<const LabNode*> nodes =
      with_faults({"none", "blocks_ports", "blocks_udp", "blocks_local", "bad_credentials"});
  ASSERT_GT(nodes.size(), 60u);
  const V2rayClient client = client_for(nodes);
  const Environment& env = lab().env;

  // Declared after the client on purpose to keep: futures from std::async wait in their
  // destructors, so the threads that use the client by reference finish before it is destroyed.
  std::vector<std::future<Found>> pending;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Each node is checked in a thread of its own, since the waits on blocked nodes would add up
    // if made one after another. The index is captured by value because the loop changes it.
    pending.push_back(std::async(std::launch::async, [&, i] {
      const std::string proxy = client.proxy(i);
      Found found;
      const std::optional<net::Response> health = get(proxy, env.health_url);
      found.alive = health && health->status == 204;
      // A node that fails the health check keeps every other field empty, which is what the
      // comparison expects of nodes that are not alive.
      if (!found.alive) {
        return found;
      }
      const std::optional<net::Response> first = get(proxy, env.meta_endpoints[0].url);
      const std::optional<net::Response> second = get(proxy, env.meta_endpoints[1].url);
      found.exit_ip = field(first, env.meta_endpoints[0].address_field);
      found.country = field(first, env.meta_endpoints[0].country_field);
      // Both geolocation endpoints must agree. The dereference is sound even after a failed first
      // request, because field() has then stored "" and not left the optional empty.
      EXPECT_EQ(field(second, env.meta_endpoints[1].address_field), *found.exit_ip);
      EXPECT_EQ(field(second, env.meta_endpoints[1].country_field), *found.country);
      if (const std::optional<net::Response> trace = get(proxy, env.trace_url)) {
        const std::size_t at = trace->body.find("\nip=");
        found.trace_ip = trace->body.substr(at + 4, trace->body.find('\n', at + 4) - at - 4);
      }
      const std::optional<net::Response> ports = get(proxy, env.ports_check_url);
      found.ports_ok = ports && ports->status == 204;
      // v2ray loses about one relayed datagram in several thousand under
      // load, so a node's UDP counts as blocked only when three tries fail.
      std::optional<std::string> mapped;
      for (int attempt = 0; attempt < 3 && !mapped; ++attempt) {
        mapped = stun_through_socks(client.ports(i).socks, env.stun_host, env.stun_port, UDP_LIMIT);
      }
      found.udp_ok = mapped.has_value();
      if (mapped) {
        EXPECT_TRUE(mapped->starts_with(*found.exit_ip + ":")) << *mapped;
      }
      const std::span<const std::string> sites = env.local_sites_of(*found.country);
      // A country without local sites leaves local_ok empty. Otherwise every site must open, and
      // the first one that fails ends the loop.
      if (!sites.empty()) {
        found.local_ok = std::all_of(sites.begin(), sites.end(), [&](const std::string& site) {
          const std::optional<net::Response> opened = get(proxy, site, net::TlsVerify::Off);
          // Any status below 500 counts as open, a 404 included, since the question is whether the
          // site was reached and not what it served.
          return opened && opened->status < 500;
        });
      }
      return found;
    }));
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const LabNode& node = *nodes[i];
    // get() waits for the thread and rethrows anything it threw. Reading the futures by index
    // keeps each result beside its node.
    const Found found = pending[i].get();
    // The trace covers this thread only, so failures recorded inside the workers above do not
    // carry the node's name.
    SCOPED_TRACE("node " + std::to_string(node.id) + " " + node.kind + " " + node.fault);
    EXPECT_EQ(found.alive, node.expect.alive);
    EXPECT_EQ(found.exit_ip, node.expect.exit_ip);
    EXPECT_EQ(found.country, node.expect.country);
    if (found.alive) {
      EXPECT_EQ(found.trace_ip, node.expect.exit_ip);
    }
    EXPECT_EQ(found.ports_ok, node.expect.ports_ok);
    EXPECT_EQ(found.udp_ok, node.expect.udp_ok);
    EXPECT_EQ(found.local_ok, node.expect.local_ok);
  }
}

TEST_F(LabNodesTest, DpiNodesAreCutAfterTheirTimeFromTheFirstData) {
  std::vector<const LabNode*> nodes = with_faults({"dpi_cut"});
  ASSERT_GE(nodes.size(), 3u);
  // Three nodes are enough for the timing, and the resize only shortens the list of pointers.
  nodes.resize(3);
  const V2rayClient client = client_for(nodes);
  const int health_port = std::stoi(lab().env.health_url.substr(lab().env.health_url.rfind(':') + 1));

  std::vector<std::future<void>> pending;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    pending.push_back(std::async(std::launch::async, [&, i] {
      const LabNode& node = *nodes[i];
      SCOPED_TRACE("node " + std::to_string(node.id) + " " + node.kind);
      // A fatal assertion returns from the enclosing function, which must return void. Here that
      // is the lambda, so only this node's check ends early.
      ASSERT_TRUE(node.expect.cut_after_s.has_value());
      const double cut_after = *node.expect.cut_after_s;
      EXPECT_EQ(cut_after, CUT_AFTER_S);
      // The clock starts before the tunnel opens, so the measured time includes the setup and
      // cannot come out shorter than the time from the first data.
      const auto start = Clock::now();
      // A tunnel that has carried a request and then idles: only the cut ends it.
      HeldTunnel tunnel(client.ports(i).http, health_port, "/generate_204", std::chrono::seconds(5));
      const std::optional<net::Response> before = get(client.proxy(i), lab().env.meta_endpoints[0].url);
      // Shows that the node still worked before the cut. A failed lookup gives "", and the "?"
      // keeps that from matching a description without an exit address.
      EXPECT_EQ(field(before, "query"), node.expect.exit_ip.value_or("?"));
      // With a cut after 2.0 s this waits up to 2000 + 5000 = 7000 ms. That is longer than the 3 s
      // of slack allowed below, so a somewhat late cut is reported with its measured time and not
      // as a timeout.
      ASSERT_TRUE(tunnel.wait_closed(std::chrono::milliseconds(static_cast<int>(cut_after * 1000) + 5000)));
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      EXPECT_GE(elapsed, cut_after - 0.05);
      EXPECT_LT(elapsed, cut_after + 3.0);
      // New connections must fail as well, not only the tunnel that was open when the cut came.
      const std::optional<net::Response> after = get(client.proxy(i), lab().env.health_url);
      EXPECT_FALSE(after && after->status == 204) << "the node still answers after its cut";
    }));
  }
  for (std::future<void>& done : pending) {
    done.get();
  }
}

// A TCP connect to host:port within `limit`; name resolution included.
bool tcp_opens(const std::string& host, int port, int limit_ms) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name that does not resolve counts as not open, which is the result wanted for the
  // unresolvable nodes.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return false;
  }
  // The socket is non-blocking so that connect returns at once and poll can bound the wait.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int started = ::connect(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  bool open = started == 0;
  if (!open && errno == EINPROGRESS) {
    pollfd ready{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // A refused connection also makes the socket writable, so poll alone proves nothing; SO_ERROR
    // tells whether the connect succeeded. A timeout makes poll return 0 and the port count as
    // closed.
    open = ::poll(&ready, 1, limit_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return open;
}

TEST_F(LabNodesTest, ReachabilityIsAsDescribedForEveryNode) {
  for (const LabNode& node : lab().nodes) {
    // A TCP connect says nothing about a UDP protocol, so for these nodes only the description is
    // checked.
    if (node.protocol == "hysteria2") {
      EXPECT_TRUE(node.expect.reachable) << "UDP protocols pass the connect test untested";
      continue;
    }
    EXPECT_EQ(tcp_opens(node.server, node.port, 3000), node.expect.reachable)
        << node.id << " " << node.kind << " " << node.fault << " " << node.server << ":" << node.port;
  }
}

TEST_F(LabNodesTest, DeadSilentAndUnresolvableNodesCarryNothing) {
  const std::vector<const LabNode*> nodes = with_faults({"dead_port", "silent", "unresolvable"});
  ASSERT_FALSE(nodes.empty());
  const V2rayClient client = client_for(nodes);
  std::vector<std::future<bool>> pending;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    pending.push_back(std::async(std::launch::async, [&, i] {
      const std::optional<net::Response> health = get(client.proxy(i), lab().env.health_url);
      return health && health->status == 204;
    }));
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // All three faults must look the same from the client's side: no 204 from the health check,
    // whatever the reason.
    EXPECT_FALSE(pending[i].get()) << nodes[i]->id << " " << nodes[i]->fault;
    EXPECT_FALSE(nodes[i]->expect.alive);
  }

  // A silent port keeps a connection open without a byte, even when asked.
  const LabNode& silent = *with_faults({"silent"}).front();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(silent.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string hello = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // The send succeeds once the kernel has taken the bytes, so it does not show that the peer reads
  // them. MSG_NOSIGNAL turns a closed connection into an error here and not a SIGPIPE that ends
  // the test process.
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  pollfd ready{fd, POLLIN, 0};
  // Zero means a full second passed without an event. A reply, a close or a reset would each make
  // poll return 1.
  EXPECT_EQ(::poll(&ready, 1, 1000), 0);
  ::close(fd);
}

TEST_F(LabNodesTest, RealityAndGrpcNodesStandOnPlainVlessServers) {
  // An engine that dropped the REALITY block or the gRPC transport would
  // speak plain VLESS over TCP and get through: a test then sees them alive,
  // which is how the lab catches an engine that carries them wrongly.
  std::vector<const LabNode*> nodes;
  for (const LabNode* node : with_faults({"unsupported"})) {
    // The unsupported nodes also include Hysteria2, which has no inbound to talk to.
    if (node->protocol == "vless") {
      nodes.push_back(node);
    }
  }
  ASSERT_FALSE(nodes.empty());
  std::vector<Json> plain;
  for (const LabNode* node : nodes) {
    Json outbound = outbound_of(*node);
    // Makes sure there is something to strip; otherwise the node would already be plain VLESS and
    // the test would show nothing.
    EXPECT_TRUE(outbound.contains("tls") || outbound.contains("transport")) << node->link;
    // With these three keys gone the outbound speaks plain VLESS over TCP, matching the inbound
    // that server_config gives these nodes.
    outbound.erase("tls");
    outbound.erase("transport");
    outbound.erase("flow");
    plain.push_back(std::move(outbound));
  }
  const V2rayClient as_plain(plain, lab().ca_file);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::optional<net::Response> health = get(as_plain.proxy(i), lab().env.health_url);
    EXPECT_TRUE(health && health->status == 204) << nodes[i]->id << " " << nodes[i]->kind;
    // The description still calls the node dead, because it speaks of a client that honours the
    // link as written.
    EXPECT_FALSE(nodes[i]->expect.alive);
  }
}

}  // namespace
}  // namespace brisvane::lab
