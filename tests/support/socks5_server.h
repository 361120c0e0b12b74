#pragma once
// A loopback SOCKS5 server for tests (no authentication): CONNECT opens a
// tunnel, UDP ASSOCIATE opens a real UDP relay on 127.0.0.1 that lives as
// long as the association's TCP connection. It can misbehave on purpose:
// refuse requests with a reply code, relay no datagram, answer datagrams
// itself with short ones, or break the exchange (say nothing, close early,
// stop half-way through a reply, answer junk).
//
// Given an HTTP port, it is also the stand-in of an engine's mixed inbound:
// a connection whose first byte is not 5 is passed on as it is to that local
// port (a TestProxy), so HTTP proxy requests and SOCKS5 share one port, as
// they do on the engine's. MixedPort puts the two together.
//
//   testing::MixedPort node;                      // one port, both sides
//   request.proxy = node.url();                   // "http://127.0.0.1:PORT" through TestProxy
//   udp_ok(node.port(), ...);                     // SOCKS5 on the same port
//   node.socks().set_udp(testing::UdpRelay::Swallow);
//
// Threads: it runs on a thread and event loop of its own from construction
// to destruction; setters and counters may be used from any thread, and
// settings apply to connections accepted afterwards.

#include "support/http_proxy.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::testing {

// What the server does with each SOCKS5 connection.
enum class SocksBehaviour {
  Serve,               // method reply, then CONNECT or UDP ASSOCIATE
  Silent,              // read and never answer
  CloseAfterGreeting,  // answer the method, then close without replying to the request
  HalfReply,           // answer the method, send 5 of the 10 reply bytes, then hold the connection
  Junk,                // answer the greeting with the junk bytes and close
};

// What the relay of an association does with the client's datagrams.
enum class UdpRelay {
  Forward,  // to their destination, with answers framed by the sender's address
  Swallow,  // take them and pass nothing, either way
  Short,    // answer each one itself with a datagram of short_bytes bytes
};

struct SocksOptions {
  // Connections that do not begin with 5 go to 127.0.0.1 on this port;
  // without it they are closed.
  std::optional<std::uint16_t> http_port;
};

class Socks5Server {
 public:
  explicit Socks5Server(SocksOptions options = {});
  ~Socks5Server();
  Socks5Server(const Socks5Server&) = delete;
  Socks5Server& operator=(const Socks5Server&) = delete;

  [[nodiscard]] std::uint16_t port() const;

  void set_behaviour(SocksBehaviour behaviour);
  // The reply code of every request (0 grants it; e.g. 1 general failure, 7 command not supported).
  void set_reply_code(std::uint8_t code);
  void set_udp(UdpRelay relay);
  void set_short_bytes(std::size_t bytes);
  void set_junk(std::string bytes);

  [[nodiscard]] int connections() const;       // connections accepted, HTTP ones included
  [[nodiscard]] int open_connections() const;  // connections open now
  [[nodiscard]] int associations() const;      // UDP ASSOCIATE requests granted
  [[nodiscard]] int open_relays() const;       // relay sockets open now
  [[nodiscard]] int datagrams() const;         // datagrams received from clients
  // The last datagram a client sent to a relay, as it came.
  [[nodiscard]] std::vector<std::uint8_t> last_datagram() const;
  // Waits on a condition until so many datagrams have come in.
  bool wait_for_datagrams(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// An engine's mixed port: a Socks5Server whose non-SOCKS connections go to a
// TestProxy behind it. Both sides' settings and counters stay reachable.
class MixedPort {
 public:
  MixedPort();
  [[nodiscard]] std::uint16_t port() const { return socks_.port(); }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  [[nodiscard]] TestProxy& http() { return http_; }
  [[nodiscard]] Socks5Server& socks() { return socks_; }

 private:
  TestProxy http_;
  Socks5Server socks_;
};

}  // namespace brisvane::testing
