// The "mixed" inbound: one TCP port for SOCKS4/4a, SOCKS5 and HTTP proxy
// requests, the first byte telling them apart as in the engine.

#include "runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace brisvane::lab {
namespace {

// Serves one accepted client connection from its first byte to the hand-over of its socket. The
// handler for the chosen protocol reads the request through a shared `Connection`, whose buffer
// keeps bytes that arrived early, then has the request routed and dialled, answers the client in
// its own protocol and passes both sockets plus the leftover bytes to `relay`. UDP association is
// the exception: it keeps the TCP connection open and moves datagrams itself. A deadline covers
// the handshake and the dialling, and is dropped before an association starts, as that may last
// much longer.
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(30);
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

// State of one client while its request is read. `engine` and `socket` refer to serve_mixed's own
// parameters, so this object must not outlive that coroutine, and `socket` is unusable once a
// handler has moved it into `relay`.
struct Connection {
  Engine& engine;
  tcp::socket& socket;
  std::string inbound;
  std::uint64_t id;
  std::string source;
  std::string buffer;  // bytes read and not yet used

  std::string prefix() const { return fmt::format("[{}] inbound/mixed[{}]", id, inbound); }

  // Reads until `buffer` holds at least `count` bytes.
  asio::awaitable<bool> fill(std::size_t count) {
    std::array<char, 4096> chunk{};
    // A read may bring more than was asked for, up to 4096 bytes at once; the surplus stays in
    // `buffer` for the next step. Nothing is read when enough is already there. End of stream, an
    // error or a socket closed by the deadline gives false.
    while (buffer.size() < count) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
      if (ec) {
        co_return false;
      }
      buffer.append(chunk.data(), n);
    }
    co_return true;
  }

  std::string take(std::size_t count) {
    std::string out = buffer.substr(0, count);
    buffer.erase(0, count);
    return out;
  }

  // Takes the bytes by value: the coroutine frame then owns them until the write ends, even when
  // the caller passed a temporary.
  asio::awaitable<bool> send(std::string bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
    co_return !ec;
  }
};

// char may be signed: without the cast 0xFF would widen to -1 and spoil the lengths and ports
// built from it.
std::uint8_t byte_at(const std::string& s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

std::string lower(std::string value) {
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value;
}

// "host:port", "[v6]:port"; the port may be left out when a default is given.
std::optional<Destination> parse_authority(std::string_view authority, std::optional<std::uint16_t> default_port) {
  std::string host;
  std::string_view port_text;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (rest.starts_with(":")) {
      port_text = rest.substr(1);
    } else if (!rest.empty()) {
      return std::nullopt;
    }
  } else {
    auto colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
    }
  }
  std::uint16_t port = default_port.value_or(0);
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Any leftover character or a value above 65535 refuses the whole authority: `80x` stops at
    // the x, and `65536` parses but is too large.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
      return std::nullopt;
    }
    port = static_cast<std::uint16_t>(value);
  } else if (!default_port) {
    return std::nullopt;
  }
  if (host.empty()) {
    return std::nullopt;
  }
  return Destination::of(host, port);
}

// An empty `upstream` means failure; `refused` then tells a policy refusal from a dialling
// failure, which SOCKS5 and HTTP answer differently.
struct Outcome {
  std::optional<tcp::socket> upstream;
  bool refused = false;  // by a rule or a block outbound
};

// Routes and dials one TCP connection, logging as the engine does.
asio::awaitable<Outcome> open_upstream(Connection& c, const Destination& destination) {
  auto& log = c.engine.log();
  if (log.enabled(Level::Info)) {
    log.write(Level::Info, fmt::format("{}: inbound connection to {}", c.prefix(), destination.text()));
  }
  auto tag = c.engine.route(c.inbound, destination, Network::Tcp);
  if (!tag) {
    log.write(Level::Info, fmt::format("{}: rejected connection to {}", c.prefix(), destination.text()));
    co_return Outcome{std::nullopt, true};
  }
  const Way* way = c.engine.resolve(*tag);
  if (way == nullptr) {
    log.write(Level::Error, fmt::format("[{}] connection: outbound not found: {}", c.id, *tag));
    co_return Outcome{};
  }
  Dialed dialed = co_await c.engine.connect(*way, destination);
  if (!dialed.socket) {
    log.write(Level::Error, fmt::format("[{}] connection: open connection to {} using {}: {}", c.id, destination.text(),
                                        way->name(), dialed.error));
    // A block outbound also ends up without a socket; marking it as refused gives the client the
    // same answer as a reject rule.
    co_return Outcome{std::nullopt, way->kind == Way::Kind::Block};
  }
  if (log.enabled(Level::Info)) {
    log.write(Level::Info, fmt::format("[{}] {}: outbound connection to {}", c.id, way->name(), destination.text()));
  }
  co_return Outcome{std::move(dialed.socket), false};
}

asio::awaitable<bool> serve_socks4(Connection& c) {
  bool have = co_await c.fill(8);
  if (!have) {
    co_return false;
  }
  // VN CD DSTPORT DSTIP USERID NUL [HOST NUL]
  std::size_t user_end = std::string::npos;
  // The search starts at 8 because the port and address bytes before it may be zero themselves.
  // Asking for one byte more than is held waits for the next read, whatever its size, and the
  // 1024-byte limit stops a USERID that never ends.
  while ((user_end = c.buffer.find('\0', 8)) == std::string::npos) {
    bool more = co_await c.fill(c.buffer.size() + 1);
    if (!more || c.buffer.size() > 1024) {
      co_return false;
    }
  }
  std::uint8_t command = byte_at(c.buffer, 1);
  std::uint16_t port = static_cast<std::uint16_t>(byte_at(c.buffer, 2) << 8 | byte_at(c.buffer, 3));
  std::string host = fmt::format("{}.{}.{}.{}", byte_at(c.buffer, 4), byte_at(c.buffer, 5), byte_at(c.buffer, 6),
                                 byte_at(c.buffer, 7));
  std::size_t used = user_end + 1;
  bool socks4a =
      byte_at(c.buffer, 4) == 0 && byte_at(c.buffer, 5) == 0 && byte_at(c.buffer, 6) == 0 && byte_at(c.buffer, 7) != 0;
  if (socks4a) {
    std::size_t host_end = std::string::npos;
    while ((host_end = c.buffer.find('\0', used)) == std::string::npos) {
      bool more = co_await c.fill(c.buffer.size() + 1);
      if (!more || c.buffer.size() > 2048) {
        co_return false;
      }
    }
    host = c.buffer.substr(used, host_end - used);
    used = host_end + 1;
  }
  c.take(used);
  // The length is given because the literal starts with a NUL byte, which would otherwise make an
  // empty string.
  std::string refused("\x00\x5B\x00\x00\x00\x00\x00\x00", 8);
  if (command != 0x01) {
    [[maybe_unused]] bool sent = co_await c.send(refused);
    co_return false;
  }
  Outcome outcome = co_await open_upstream(c, Destination::of(host, port));
  if (!outcome.upstream) {
    [[maybe_unused]] bool sent = co_await c.send(refused);
    co_return false;
  }
  [[maybe_unused]] bool sent = co_await c.send(std::string("\x00\x5A\x00\x00\x00\x00\x00\x00", 8));
  if (sent) {
    relay(std::move(c.socket), std::move(*outcome.upstream), c.take(c.buffer.size()));
  }
  co_return sent;
}

// Reads a SOCKS5 address (after ATYP at `offset`); returns it and the bytes used.
asio::awaitable<std::optional<std::pair<Destination, std::size_t>>> read_socks5_address(Connection& c,
                                                                                        std::size_t offset) {
  bool have = co_await c.fill(offset + 2);
  if (!have) {
    co_return std::nullopt;
  }
  std::uint8_t type = byte_at(c.buffer, offset);
  // For a name, the length counts its own length byte: `example.com` gives 1 + 11 = 12. Zero can
  // therefore only mean an unknown type.
  std::size_t length = type == 0x01 ? 4 : type == 0x04 ? 16 : type == 0x03 ? 1 + byte_at(c.buffer, offset + 1) : 0;
  if (length == 0) {
    co_return std::nullopt;
  }
  // One byte for the type and two for the port go with the address: at offset 3 a 12-byte name
  // field needs 3 + 1 + 12 + 2 = 18 bytes in the buffer.
  bool all = co_await c.fill(offset + 1 + length + 2);
  if (!all) {
    co_return std::nullopt;
  }
  std::string host;
  if (type == 0x01) {
    host = fmt::format("{}.{}.{}.{}", byte_at(c.buffer, offset + 1), byte_at(c.buffer, offset + 2),
                       byte_at(c.buffer, offset + 3), byte_at(c.buffer, offset + 4));
  } else if (type == 0x04) {
    asio::ip::address_v6::bytes_type bytes{};
    std::copy_n(c.buffer.begin() + static_cast<std::ptrdiff_t>(offset + 1), 16, bytes.begin());
    host = asio::ip::address_v6(bytes).to_string();
  } else {
    host = c.buffer.substr(offset + 2, length - 1);
  }
  std::size_t port_at = offset + 1 + length;
  std::uint16_t port = static_cast<std::uint16_t>(byte_at(c.buffer, port_at) << 8 | byte_at(c.buffer, port_at + 1));
  // The count runs from the start of the buffer, not from `offset`, so the caller can take the
  // whole request with it.
  co_return std::make_pair(Destination::of(host, port), port_at + 2);
}

std::string socks5_reply(std::uint8_t code, const tcp::endpoint& bound) {
  std::string out = {0x05, static_cast<char>(code), 0x00};
  if (bound.address().is_v6()) {
    out += '\x04';
    auto bytes = bound.address().to_v6().to_bytes();
    out.append(bytes.begin(), bytes.end());
  } else {
    out += '\x01';
    auto bytes = bound.address().to_v4().to_bytes();
    out.append(bytes.begin(), bytes.end());
  }
  out += static_cast<char>(bound.port() >> 8);
  out += static_cast<char>(bound.port() & 0xFF);
  return out;
}

// One UDP association: client datagrams are routed one by one; each way out
// is opened once and answers come back to the client's UDP address.
struct UdpSession : std::enable_shared_from_this<UdpSession> {
  UdpSession(Engine& e, udp::socket s, std::string in, std::uint64_t connection_id)
      : engine(e), socket(std::move(s)), inbound(std::move(in)), id(connection_id) {}

  asio::awaitable<void> receive() {
    // Keeps the session alive while this coroutine waits, even after serve_udp_associate has let
    // go of it.
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
      udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, use_tuple);
      if (ec) {
        co_return;
      }
      client = from;
      std::span<const std::uint8_t> datagram(buffer.data(), n);
      auto destination = parse(datagram);
      if (!destination) {
        continue;  // fragments and malformed headers are dropped
      }
      auto tag = engine.route(inbound, destination->first, Network::Udp);
      if (!tag) {
        continue;
      }
      const Way* way = engine.resolve(*tag);
      if (way == nullptr) {
        continue;
      }
      // Keyed by the resolved way, so destinations that share a way share one upstream. A failed
      // opening is not stored: the datagram is lost and the next one tries again.
      auto found = upstreams.find(way->tag);
      if (found == upstreams.end()) {
        OpenedUdp opened = co_await engine.open_udp(*way);
        if (!opened.upstream) {
          engine.log().write(Level::Error, fmt::format("[{}] connection: open packet connection to {} using {}: {}", id,
                                                       destination->first.text(), way->name(), opened.error));
          continue;
        }
        // A strong pointer here would form a ring, session to upstream to callback to session, and
        // none of it would be freed unless close() cleared the map.
        std::weak_ptr<UdpSession> weak = self;
        opened.upstream->on_answer = [weak](std::vector<std::uint8_t> answer) {
          if (auto session = weak.lock()) {
            session->answer(std::move(answer));
          }
        };
        found = upstreams.emplace(way->tag, opened.upstream).first;
      }
      // Both the whole datagram and its payload are views into `buffer`, which the next receive
      // overwrites. The payload is empty when nothing follows the header.
      found->second->send(destination->first, datagram, datagram.subspan(destination->second));
    }
  }

  void answer(std::vector<std::uint8_t> datagram) {
    if (!client) {
      return;
    }
    // The handler holds a copy of the pointer, so the bytes live until the send completes. They go
    // out unchanged; no SOCKS5 header is added here.
    auto copy = std::make_shared<std::vector<std::uint8_t>>(std::move(datagram));
    socket.async_send_to(asio::buffer(*copy), *client, [copy](const boost::system::error_code&, std::size_t) {});
  }

  // Closing the socket makes the waiting receive fail, which ends receive() and lets go of its
  // hold on the session.
  void close() {
    boost::system::error_code ec;
    socket.close(ec);
    for (auto& [tag, upstream] : upstreams) {
      upstream->close();
    }
    upstreams.clear();
  }

  // RSV RSV FRAG ATYP ADDR PORT DATA; returns the destination and where DATA starts.
  static std::optional<std::pair<Destination, std::size_t>> parse(std::span<const std::uint8_t> d) {
    if (d.size() < 4 || d[2] != 0) {
      return std::nullopt;
    }
    std::size_t at = 4;
    std::string host;
    if (d[3] == 0x01 && d.size() >= at + 6) {
      host = fmt::format("{}.{}.{}.{}", d[4], d[5], d[6], d[7]);
      at += 4;
    } else if (d[3] == 0x04 && d.size() >= at + 18) {
      asio::ip::address_v6::bytes_type bytes{};
      std::copy_n(d.begin() + 4, 16, bytes.begin());
      host = asio::ip::address_v6(bytes).to_string();
      at += 16;
    } else if (d[3] == 0x03 && d.size() >= at + 1 && d.size() >= at + 1 + d[4] + 2) {
      // The condition tests that the length byte exists before it reads it. With `example.com`,
      // d[4] is 11, so at least 4 + 1 + 11 + 2 = 18 bytes are needed, the port sits at 16 and DATA
      // starts at 18.
      host.assign(reinterpret_cast<const char*>(d.data()) + 5, d[4]);
      at += 1 + d[4];
    } else {
      return std::nullopt;
    }
    std::uint16_t port = static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
    return std::make_pair(Destination::of(host, port), at + 2);
  }

  Engine& engine;
  udp::socket socket;
  std::string inbound;
  std::uint64_t id;
  std::optional<udp::endpoint> client;
  std::map<std::string, std::shared_ptr<UdpUpstream>> upstreams;
};

asio::awaitable<bool> serve_udp_associate(Connection& c) {
  boost::system::error_code ec;
  auto local = c.socket.local_endpoint(ec);
  udp::socket socket(c.socket.get_executor());
  if (!ec) {
    socket.open(local.address().is_v4() ? udp::v4() : udp::v6(), ec);
  }
  if (!ec) {
    // Bound to the address the client already reached over TCP; port 0 lets the system choose,
    // which is why the reply can be built only after this.
    socket.bind(udp::endpoint(local.address(), 0), ec);
  }
  if (ec) {
    [[maybe_unused]] bool sent = co_await c.send(socks5_reply(0x01, tcp::endpoint()));
    co_return false;
  }
  tcp::endpoint relay_endpoint(local.address(), socket.local_endpoint().port());
  [[maybe_unused]] bool sent = co_await c.send(socks5_reply(0x00, relay_endpoint));
  if (!sent) {
    co_return false;
  }
  auto session = std::make_shared<UdpSession>(c.engine, std::move(socket), c.inbound, c.id);
  asio::co_spawn(c.socket.get_executor(), session->receive(), asio::detached);
  // The association lasts as long as its TCP connection.
  std::array<char, 256> sink{};
  while (true) {
    auto [read_ec, n] = co_await c.socket.async_read_some(asio::buffer(sink), use_tuple);
    if (read_ec) {
      break;
    }
  }
  session->close();
  co_return true;
}

asio::awaitable<bool> serve_socks5(Connection& c, std::optional<Deadline>& handshake) {
  bool have = co_await c.fill(2);
  if (!have) {
    co_return false;
  }
  std::size_t methods = byte_at(c.buffer, 1);
  bool all = co_await c.fill(2 + methods);
  if (!all) {
    co_return false;
  }
  // A greeting of 05 02 00 02 offers two methods, so 4 bytes are taken and `offered` is 00 02.
  // Only 00, no authentication, is accepted; an empty offer is answered with FF as well.
  std::string offered = c.take(2 + methods).substr(2);
  if (offered.find('\0') == std::string::npos) {
    [[maybe_unused]] bool sent = co_await c.send(std::string("\x05\xFF", 2));
    co_return false;
  }
  bool chosen = co_await c.send(std::string("\x05\x00", 2));
  if (!chosen) {
    co_return false;
  }
  bool head = co_await c.fill(4);
  if (!head || byte_at(c.buffer, 0) != 0x05) {
    co_return false;
  }
  std::uint8_t command = byte_at(c.buffer, 1);
  auto address = co_await read_socks5_address(c, 3);
  if (!address) {
    [[maybe_unused]] bool sent = co_await c.send(socks5_reply(0x08, tcp::endpoint()));
    co_return false;
  }
  c.take(address->second);
  if (command == 0x03) {
    // Without this the deadline would close the TCP connection after 30 seconds, and the
    // association with it.
    handshake.reset();
    bool associated = co_await serve_udp_associate(c);
    co_return associated;
  }
  if (command != 0x01) {
    [[maybe_unused]] bool sent = co_await c.send(socks5_reply(0x07, tcp::endpoint()));
    co_return false;
  }
  Outcome outcome = co_await open_upstream(c, address->first);
  if (!outcome.upstream) {
    // Code 2 says that a rule forbids the connection, code 5 that it was refused; any failure
    // other than a policy refusal gets 5.
    [[maybe_unused]] bool sent = co_await c.send(socks5_reply(outcome.refused ? 0x02 : 0x05, tcp::endpoint()));
    co_return false;
  }
  [[maybe_unused]] bool sent = co_await c.send(socks5_reply(0x00, tcp::endpoint(asio::ip::address_v4::any(), 0)));
  if (sent) {
    // The deadline's callback refers to this socket, so it is dropped before the socket is moved
    // away.
    handshake.reset();
    relay(std::move(c.socket), std::move(*outcome.upstream), c.take(c.buffer.size()));
  }
  co_return sent;
}

const std::string BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

asio::awaitable<bool> serve_http(Connection& c, std::optional<Deadline>& handshake) {
  std::size_t end = std::string::npos;
  while ((end = c.buffer.find("\r\n\r\n")) == std::string::npos) {
    if (c.buffer.size() > MAX_HEAD_BYTES) {
      [[maybe_unused]] bool sent = co_await c.send(BAD_REQUEST);
      co_return false;
    }
    bool more = co_await c.fill(c.buffer.size() + 1);
    if (!more) {
      co_return false;
    }
  }
  std::string head = c.take(end + 4);
  auto line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto first_space = request_line.find(' ');
  auto second_space = request_line.rfind(' ');
  if (first_space == std::string::npos || second_space == first_space) {
    [[maybe_unused]] bool sent = co_await c.send(BAD_REQUEST);
    co_return false;
  }
  std::string method = request_line.substr(0, first_space);
  std::string target = request_line.substr(first_space + 1, second_space - first_space - 1);
  std::string version = request_line.substr(second_space + 1);

  if (method == "CONNECT") {
    auto destination = parse_authority(target, std::nullopt);
    if (!destination) {
      [[maybe_unused]] bool sent = co_await c.send(BAD_REQUEST);
      co_return false;
    }
    Outcome outcome = co_await open_upstream(c, *destination);
    if (!outcome.upstream) {
      if (!outcome.refused) {
        [[maybe_unused]] bool sent = co_await c.send(BAD_GATEWAY);
      }
      co_return false;
    }
    [[maybe_unused]] bool sent = co_await c.send("HTTP/1.1 200 Connection established\r\n\r\n");
    if (sent) {
      handshake.reset();
      relay(std::move(c.socket), std::move(*outcome.upstream), c.take(c.buffer.size()));
    }
    co_return sent;
  }

  // A plain proxy request names its origin in absolute form.
  if (!lower(target.substr(0, 7)).starts_with("http://")) {
    [[maybe_unused]] bool sent = co_await c.send(BAD_REQUEST);
    co_return false;
  }
  std::string rest = target.substr(7);
  auto path_start = rest.find_first_of("/?");
  std::string authority = rest.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : rest.substr(path_start);
  if (path.front() == '?') {
    path = "/" + path;
  }
  auto destination = parse_authority(authority, 80);
  if (!destination) {
    [[maybe_unused]] bool sent = co_await c.send(BAD_REQUEST);
    co_return false;
  }
  // The origin gets an origin-form request that ends the connection after
  // its answer, so one connection never carries requests for two hosts.
  std::string forwarded = method + " " + path + " " + version + "\r\n";
  bool has_host = false;
  std::size_t at = line_end + 2;
  // The head ends in CRLF CRLF, and its last two bytes are the blank line. Stopping before them
  // means each round finds a full line; a request with no header lines skips the loop.
  while (at < head.size() - 2) {
    auto next = head.find("\r\n", at);
    std::string line = head.substr(at, next - at);
    at = next + 2;
    std::string name = lower(line.substr(0, line.find(':')));
    // These headers concern only this hop, or carry the proxy credentials, and a single Connection
    // line is added after the loop in their place.
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive") {
      continue;
    }
    has_host = has_host || name == "host";
    forwarded += line + "\r\n";
  }
  if (!has_host) {
    forwarded += "Host: " + authority + "\r\n";
  }
  forwarded += "Connection: close\r\n\r\n";
  Outcome outcome = co_await open_upstream(c, *destination);
  if (!outcome.upstream) {
    if (!outcome.refused) {
      [[maybe_unused]] bool sent = co_await c.send(BAD_GATEWAY);
    }
    co_return false;
  }
  // Nothing is sent to the client here, as the origin's own answer is the reply. Body bytes
  // already read follow the rewritten head.
  handshake.reset();
  relay(std::move(c.socket), std::move(*outcome.upstream), forwarded + c.take(c.buffer.size()));
  co_return true;
}

}  // namespace

asio::awaitable<void> serve_mixed(Engine& engine, tcp::socket socket, std::string inbound_tag) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  Connection c{engine,
               socket,
               std::move(inbound_tag),
               engine.next_connection_id(),
               ec ? std::string("?") : fmt::format("{}:{}", remote.address().to_string(), remote.port()),
               {}};
  if (engine.log().enabled(Level::Info)) {
    engine.log().write(Level::Info, fmt::format("{}: inbound connection from {}", c.prefix(), c.source));
  }
  std::optional<Deadline> handshake;
  // Closing the socket makes a pending read or write on it fail, so the handler returns by the
  // ordinary path. The callback refers to the `socket` parameter, which lives in this coroutine's
  // frame.
  handshake.emplace(socket.get_executor(), HANDSHAKE_TIMEOUT, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  bool have = co_await c.fill(1);
  if (!have) {
    co_return;
  }
  // The byte is only looked at, so each handler still finds its whole request in the buffer.
  // Versions 4 and 5 pick SOCKS; anything else is treated as HTTP and checked there.
  std::uint8_t first = byte_at(c.buffer, 0);
  if (first == 0x04) {
    [[maybe_unused]] bool served = co_await serve_socks4(c);
  } else if (first == 0x05) {
    [[maybe_unused]] bool served = co_await serve_socks5(c, handshake);
  } else {
    [[maybe_unused]] bool served = co_await serve_http(c, handshake);
  }
}

}  // namespace brisvane::lab
