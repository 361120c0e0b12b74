// Leaving the stand-in: through a node (v2ray's socks inbound for that node),
// directly, or not at all; TCP streams and UDP associations.

#include "runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>

namespace brisvane::lab {
namespace {

// Counted per stage, not per dial: going through a node allows 5 s to reach v2ray and another 5 s
// for the socks exchange, on top of the wait for v2ray to be ready.
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(5);
constexpr std::size_t RELAY_BUFFER_BYTES = 16 * 1024;
// After one side has finished, the other gets this long before both close.
constexpr auto HALF_CLOSED_LINGER = std::chrono::seconds(30);

// Encodes type, address and port as a SOCKS5 request carries them. The type byte tells the reader
// how long the address is, so it has to agree with what follows: 4 bytes after 0x01, 16 after
// 0x04, a length byte and a name after 0x03. The port goes high byte first: 8080 becomes 0x1F,
// 0x90.
std::vector<std::uint8_t> socks_address(const Destination& destination) {
  std::vector<std::uint8_t> out;
  if (destination.ip && !destination.ip->v6) {
    out.push_back(0x01);
    out.insert(out.end(), destination.ip->bytes.begin(), destination.ip->bytes.begin() + 4);
  } else if (destination.ip) {
    out.push_back(0x04);
    out.insert(out.end(), destination.ip->bytes.begin(), destination.ip->bytes.end());
  } else {
    out.push_back(0x03);
    // The length has a single byte, so it is capped at 255, and the copy below reads that same
    // byte back, which keeps the announced and the written length equal.
    out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(destination.host.size(), 255)));
    out.insert(out.end(), destination.host.begin(), destination.host.begin() + out.back());
  }
  out.push_back(static_cast<std::uint8_t>(destination.port >> 8));
  out.push_back(static_cast<std::uint8_t>(destination.port & 0xFF));
  return out;
}

std::vector<std::uint8_t> socks_header(const udp::endpoint& from) {
  std::vector<std::uint8_t> out = {0, 0, 0};
  if (from.address().is_v4()) {
    out.push_back(0x01);
    auto bytes = from.address().to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(0x04);
    auto bytes = from.address().to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.push_back(static_cast<std::uint8_t>(from.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(from.port() & 0xFF));
  return out;
}

// The SOCKS5 greeting and request on a connection to v2ray, in one write
// (v2ray reads them in turn; one round trip less per connection). Returns
// the reply's bound endpoint, or an error text.
asio::awaitable<std::optional<udp::endpoint>> socks5_request(tcp::socket& socket, std::uint8_t command,
                                                             const Destination& destination, std::string& error) {
  std::vector<std::uint8_t> request = {0x05, 0x01, 0x00, 0x05, command, 0x00};
  auto address = socks_address(destination);
  request.insert(request.end(), address.begin(), address.end());
  auto [request_ec, request_n] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  std::array<std::uint8_t, 6> head{};  // method choice, then the reply's first four bytes
  auto [head_ec, head_n] = co_await asio::async_read(socket, asio::buffer(head), use_tuple);
  if (request_ec || head_ec || head[0] != 0x05 || head[1] != 0x00) {
    error = "v2ray closed or refused the socks connection";
    co_return std::nullopt;
  }
  // In the six bytes read, head[2] to head[5] are the reply's version, result code, reserved byte
  // and address type. On a non-zero code the rest stays unread, which is fine because the callers
  // then drop the connection.
  if (head[3] != 0x00) {
    error = fmt::format("v2ray answered socks code {}", head[3]);
    co_return std::nullopt;
  }
  // The reply has to be read to its exact end, since on a CONNECT the next byte already belongs to
  // the tunnelled stream. For type 0x01 that is 4 + 2 bytes, with the port in rest[4] and rest[5].
  // Any type other than 0x01 and 0x04 is taken as a name with a length byte in front.
  std::size_t address_bytes = head[5] == 0x01 ? 4 : head[5] == 0x04 ? 16 : 0;
  std::array<std::uint8_t, 1 + 255 + 2> rest{};
  if (address_bytes == 0) {
    [[maybe_unused]] auto [length_ec, length_n] =
        co_await asio::async_read(socket, asio::buffer(rest.data(), 1), use_tuple);
    // The length byte is overwritten by the next read, so the port offset is the same for all
    // types: a 9-byte name puts the port in rest[9] and rest[10].
    address_bytes = rest[0];
  }
  auto [rest_ec, rest_n] = co_await asio::async_read(socket, asio::buffer(rest.data(), address_bytes + 2), use_tuple);
  if (rest_ec) {
    error = "v2ray closed the socks connection";
    co_return std::nullopt;
  }
  std::uint16_t port = static_cast<std::uint16_t>(rest[address_bytes] << 8 | rest[address_bytes + 1]);
  // The address in the reply is skipped and loopback used instead, because v2ray is reached on
  // this host; only the port matters, and only to a UDP association.
  co_return udp::endpoint(asio::ip::address_v4::loopback(), port);
}

asio::awaitable<Dialed> connect_v2ray(const Executor& executor, std::uint16_t port) {
  tcp::socket socket(executor);
  // Closing the socket makes the pending connect finish with an error, so a timeout leaves through
  // the ordinary error path. The deadline is declared after the socket it refers to and is
  // therefore destroyed first.
  Deadline deadline(executor, CONNECT_TIMEOUT, [&socket] { socket.close(); });
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  if (ec) {
    co_return Dialed{std::nullopt, "v2ray: " + ec.message()};
  }
  // The result is ignored: without the option the connection still works, only small writes may be
  // delayed.
  socket.set_option(tcp::no_delay(true), ec);
  co_return Dialed{std::move(socket), {}};
}

// A UDP association with v2ray's socks inbound of one node: the datagrams
// already are in the form v2ray takes, both ways.
class NodeUdp final : public UdpUpstream, public std::enable_shared_from_this<NodeUdp> {
 public:
  NodeUdp(tcp::socket control, udp::socket socket, udp::endpoint relay)
      : control_(std::move(control)), socket_(std::move(socket)), relay_(relay) {}

  // Separate from the constructor because shared_from_this() needs a shared_ptr that already owns
  // the object. Both coroutines hold such a pointer, so the object lives until its sockets are
  // closed and the loops end.
  void start() {
    auto executor = socket_.get_executor();
    asio::co_spawn(executor, receive(shared_from_this()), asio::detached);
    asio::co_spawn(executor, watch(shared_from_this()), asio::detached);
  }

  // Sends the client's datagram unchanged, header included, since v2ray reads the destination from
  // there. The span is only borrowed, so the bytes are copied and the completion handler keeps the
  // copy alive until the send is over. Send errors are dropped, like any lost datagram.
  void send(const Destination&, std::span<const std::uint8_t> datagram, std::span<const std::uint8_t>) override {
    auto copy = std::make_shared<std::vector<std::uint8_t>>(datagram.begin(), datagram.end());
    socket_.async_send_to(asio::buffer(*copy), relay_, [copy](const boost::system::error_code&, std::size_t) {});
  }

  // Closing the sockets fails the pending reads in receive() and watch(), which ends both loops
  // and releases their references. Clearing on_answer frees whatever the callback had captured.
  void close() override {
    boost::system::error_code ec;
    control_.close(ec);
    socket_.close(ec);
    on_answer = nullptr;
  }

 private:
  static asio::awaitable<void> receive(std::shared_ptr<NodeUdp> self) {
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
      udp::endpoint from;
      auto [ec, n] = co_await self->socket_.async_receive_from(asio::buffer(buffer), from, use_tuple);
      if (ec) {
        co_return;
      }
      // Empty until the caller of open_udp() has set it, and again after close(); answers arriving
      // then are dropped.
      if (self->on_answer) {
        self->on_answer(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
      }
    }
  }

  // v2ray ends the association by closing the control connection.
  static asio::awaitable<void> watch(std::shared_ptr<NodeUdp> self) {
    std::array<char, 256> sink{};
    while (true) {
      auto [ec, n] = co_await self->control_.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) {
        boost::system::error_code ignored;
        // Ends receive() too, whose pending read fails once the socket is closed.
        self->socket_.close(ignored);
        co_return;
      }
    }
  }

  tcp::socket control_;
  udp::socket socket_;
  udp::endpoint relay_;
};

// UDP straight out: answers get the SOCKS5 header of their sender.
class DirectUdp final : public UdpUpstream, public std::enable_shared_from_this<DirectUdp> {
 public:
  explicit DirectUdp(const Executor& executor)
      : executor_(executor), v4_(executor), v6_(executor), resolver_(executor) {}

  void send(const Destination& destination, std::span<const std::uint8_t>,
            std::span<const std::uint8_t> payload) override {
    auto copy = std::make_shared<std::vector<std::uint8_t>>(payload.begin(), payload.end());
    // Each datagram gets its own coroutine, so a slow name lookup does not hold up later ones,
    // which may overtake it. The destination is passed by value because the coroutine outlives
    // this call.
    asio::co_spawn(executor_, send_to(shared_from_this(), destination, copy), asio::detached);
  }

  void close() override {
    boost::system::error_code ec;
    v4_.close(ec);
    v6_.close(ec);
    resolver_.cancel();
    on_answer = nullptr;
  }

 private:
  static asio::awaitable<void> send_to(std::shared_ptr<DirectUdp> self, Destination destination,
                                       std::shared_ptr<std::vector<std::uint8_t>> payload) {
    std::optional<udp::endpoint> target;
    if (destination.ip) {
      boost::system::error_code ec;
      auto address = asio::ip::make_address(destination.host, ec);
      if (!ec) {
        target = udp::endpoint(address, destination.port);
      }
    } else {
      auto [ec, results] =
          co_await self->resolver_.async_resolve(destination.host, std::to_string(destination.port), use_tuple);
      if (!ec && !results.empty()) {
        // Only the first address is used: a datagram gives no sign of having arrived, so there is
        // nothing to decide a second try on. A failed lookup drops the datagram silently.
        target = results.begin()->endpoint();
      }
    }
    if (!target) {
      co_return;
    }
    udp::socket& socket = target->address().is_v4() ? self->v4_ : self->v6_;
    // A socket is opened by the first datagram of its address family, and its receive loop starts
    // with it. There is no co_await between the check and the open, so on a single-threaded loop
    // two sends cannot both open it and start two receivers.
    if (!socket.is_open()) {
      boost::system::error_code ec;
      socket.open(target->address().is_v4() ? udp::v4() : udp::v6(), ec);
      if (ec) {
        co_return;
      }
      asio::co_spawn(self->executor_, receive(self, &socket), asio::detached);
    }
    [[maybe_unused]] auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(*payload), *target, use_tuple);
  }

  // The raw pointer refers to a member of the object that self keeps alive, so it stays valid as
  // long as this loop runs.
  static asio::awaitable<void> receive(std::shared_ptr<DirectUdp> self, udp::socket* socket) {
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
      udp::endpoint from;
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, use_tuple);
      if (ec) {
        co_return;
      }
      if (self->on_answer) {
        auto answer = socks_header(from);
        answer.insert(answer.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        self->on_answer(std::move(answer));
      }
    }
  }

  Executor executor_;
  udp::socket v4_;
  udp::socket v6_;
  udp::resolver resolver_;
};

struct RelayPair {
  RelayPair(tcp::socket a_side, tcp::socket b_side)
      : a(std::move(a_side)), b(std::move(b_side)), linger(a.get_executor()) {}
  void close() {
    boost::system::error_code ec;
    a.close(ec);
    b.close(ec);
  }
  // Has to stay declared before linger, which is built from this member's executor.
  tcp::socket a;
  tcp::socket b;
  asio::steady_timer linger;
  // Pumps still running, one per direction. It is a plain int because both pumps run on the same
  // single-threaded loop.
  int running = 2;
};

// Copies one direction. The next read starts only after the previous write is complete, so a slow
// receiver slows the sender instead of filling memory. The pair is shared by both pumps and the
// linger timer, and pending is held by value so that it outlives the write.
asio::awaitable<void> pump(std::shared_ptr<RelayPair> pair, bool a_to_b, std::string pending) {
  tcp::socket& from = a_to_b ? pair->a : pair->b;
  tcp::socket& to = a_to_b ? pair->b : pair->a;
  bool failed = false;
  if (!pending.empty()) {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(pending), use_tuple);
    failed = static_cast<bool>(ec);
  }
  std::vector<char> buffer(RELAY_BUFFER_BYTES);
  while (!failed) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      // End of stream is passed on as a half close: the peer sees the end of the data but can
      // still send its answer through the other pump.
      to.shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
    if (ec) {
      failed = true;
      break;
    }
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
    failed = static_cast<bool>(write_ec);
  }
  if (failed) {
    // An error, unlike an end of stream, ends both directions at once: closing the pair makes the
    // other pump's pending read fail.
    pair->close();
  }
  // The first pump to finish leaves 1 and starts the linger timer; the second leaves 0 and cancels
  // it, so the sockets are released without waiting out the 30 s. Traffic in the remaining
  // direction does not extend that time.
  if (--pair->running == 1) {
    pair->linger.expires_after(HALF_CLOSED_LINGER);
    pair->linger.async_wait([pair](const boost::system::error_code& ec) {
      if (!ec) {
        pair->close();
      }
    });
  } else {
    pair->linger.cancel();
  }
}

}  // namespace

Deadline::Deadline(const Executor& executor, std::chrono::steady_clock::duration limit, std::function<void()> on_expiry)
    : timer_(executor, limit) {
  // The handler may already be queued when the owner goes away: it acts only
  // while the owner is still armed.
  timer_.async_wait([state = state_, on_expiry = std::move(on_expiry)](const boost::system::error_code& ec) {
    if (!ec && state->armed) {
      state->expired = true;
      on_expiry();
    }
  });
}

// Both steps are needed: cancel() cannot recall a handler that is already queued, and the flag
// stops that one. The flags are plain bools, so the owner and the timer must run on the same loop.
Deadline::~Deadline() {
  state_->armed = false;
  timer_.cancel();
}

void relay(tcp::socket a, tcp::socket b, std::string pending) {
  // Both pumps run on the loop of a, so b has to belong to the same one.
  auto executor = a.get_executor();
  auto pair = std::make_shared<RelayPair>(std::move(a), std::move(b));
  asio::co_spawn(executor, pump(pair, true, std::move(pending)), asio::detached);
  asio::co_spawn(executor, pump(pair, false, {}), asio::detached);
}

// Failures come back as an empty socket with a text, not as exceptions. Groups have to be followed
// with resolve() first: a UrlTest or Selector passed here ends at "no outbound".
asio::awaitable<Dialed> Engine::connect(const Way& way, Destination destination) {
  auto executor = co_await asio::this_coro::executor;
  if (!way.tcp) {
    co_return Dialed{std::nullopt, "TCP is not enabled in " + way.name()};
  }
  if (way.kind == Way::Kind::Block) {
    co_return Dialed{std::nullopt, "blocked"};
  }
  if (way.kind == Way::Kind::Dead) {
    co_return Dialed{std::nullopt, way.name() + " carries no traffic in the stand-in: " + way.dead_reason};
  }
  if (way.kind == Way::Kind::Node) {
    bool ready = co_await wait_for_v2ray();
    if (!ready) {
      co_return Dialed{std::nullopt, "v2ray is not running"};
    }
    // The port is read only after the wait, because a restarted v2ray listens on a new one.
    Dialed dialed = co_await connect_v2ray(executor, way.v2ray_port.load());
    if (!dialed.socket) {
      co_return dialed;
    }
    std::string error;
    Deadline deadline(executor, CONNECT_TIMEOUT, [&dialed] { dialed.socket->close(); });
    auto bound = co_await socks5_request(*dialed.socket, 0x01, destination, error);
    if (!bound) {
      co_return Dialed{std::nullopt, error};
    }
    co_return dialed;
  }
  if (way.kind != Way::Kind::Direct) {
    co_return Dialed{std::nullopt, "no outbound"};
  }
  tcp::socket socket(executor);
  if (destination.ip) {
    // An address needs no lookup (which would cost a trip through the resolver's thread).
    boost::system::error_code parse_ec;
    auto address = asio::ip::make_address(destination.host, parse_ec);
    Deadline deadline(executor, CONNECT_TIMEOUT, [&socket] { socket.close(); });
    auto [ec] = co_await socket.async_connect(tcp::endpoint(address, destination.port), use_tuple);
    if (parse_ec || ec) {
      co_return Dialed{std::nullopt, "dial tcp " + destination.text() + ": " + (parse_ec ? parse_ec : ec).message()};
    }
    socket.set_option(tcp::no_delay(true), ec);
    co_return Dialed{std::move(socket), {}};
  }
  tcp::resolver resolver(executor);
  // One limit covers the lookup and all connection attempts together. The handler does not know
  // which step is pending, so it stops both.
  Deadline deadline(executor, CONNECT_TIMEOUT, [&resolver, &socket] {
    resolver.cancel();
    socket.close();
  });
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(destination.host, std::to_string(destination.port), use_tuple);
  if (resolve_ec) {
    co_return Dialed{std::nullopt, "lookup " + destination.host + ": " + resolve_ec.message()};
  }
  // Tries the resolved addresses in turn until one accepts, so a name with several addresses
  // survives a dead one.
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (ec) {
    co_return Dialed{std::nullopt, "dial tcp " + destination.text() + ": " + ec.message()};
  }
  socket.set_option(tcp::no_delay(true), ec);
  co_return Dialed{std::move(socket), {}};
}

asio::awaitable<OpenedUdp> Engine::open_udp(const Way& way) {
  auto executor = co_await asio::this_coro::executor;
  if (!way.udp) {
    co_return OpenedUdp{nullptr, "UDP is not enabled in " + way.name()};
  }
  if (way.kind == Way::Kind::Direct) {
    // No socket is opened yet, so this cannot report a network error; DirectUdp opens its sockets
    // while sending.
    co_return OpenedUdp{std::make_shared<DirectUdp>(executor), {}};
  }
  if (way.kind != Way::Kind::Node) {
    co_return OpenedUdp{nullptr, way.name() + " carries no UDP in the stand-in"};
  }
  bool ready = co_await wait_for_v2ray();
  if (!ready) {
    co_return OpenedUdp{nullptr, "v2ray is not running"};
  }
  Dialed dialed = co_await connect_v2ray(executor, way.v2ray_port.load());
  if (!dialed.socket) {
    co_return OpenedUdp{nullptr, dialed.error};
  }
  std::string error;
  Deadline deadline(executor, CONNECT_TIMEOUT, [&dialed] { dialed.socket->close(); });
  // 0x03 asks for a UDP association. The all-zero address and port say that the sending endpoint
  // is not known yet, as the socket is opened only below.
  auto relay_endpoint = co_await socks5_request(*dialed.socket, 0x03, Destination::of("0.0.0.0", 0), error);
  if (!relay_endpoint) {
    co_return OpenedUdp{nullptr, error};
  }
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) {
    // Loopback is enough because the relay is on this host; port 0 lets the system choose a free
    // one.
    socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  }
  if (ec) {
    co_return OpenedUdp{nullptr, "udp: " + ec.message()};
  }
  // The control connection moves into the upstream because the association lasts only as long as
  // it stays open.
  auto upstream = std::make_shared<NodeUdp>(std::move(*dialed.socket), std::move(socket), *relay_endpoint);
  upstream->start();
  co_return OpenedUdp{upstream, {}};
}

}  // namespace brisvane::lab
