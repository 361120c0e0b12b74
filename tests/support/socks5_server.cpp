/*
 * Runs a SOCKS5 proxy for tests, which can be told to misbehave at chosen points of the handshake.
 * accept_loop starts one serve coroutine per accepted connection; serve reads greeting and
 * request, then joins the client to its destination through splice or hands it to associate, which
 * relays UDP for as long as the TCP connection lasts. A first byte other than 5 is passed on to an
 * HTTP port if one is set. The setters change settings under a mutex and serve copies them once at
 * its start, so a change does not reach connections already being served.
 */
#include "support/socks5_server.h"
#include "support/listener.h"
#include "support/loop_thread.h"
#include "support/open_count.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace brisvane::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

// Errors arrive as the first element of a tuple instead of as exceptions, so a coroutine can close
// its sockets and end normally.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t PUMP_BYTES = 16 * 1024;
// Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
constexpr std::size_t DATAGRAM_BYTES = 64 * 1024;

struct Settings {
  SocksBehaviour behaviour = SocksBehaviour::Serve;
  std::uint8_t reply_code = 0;
  UdpRelay udp = UdpRelay::Forward;
  std::size_t short_bytes = 29;
  std::string junk = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
};

}  // namespace

// Shared by the server object and its coroutines. mutex guards current and last; the atomics are
// read without it. loop must be declared before acceptor, which is built on its context.
struct Socks5Server::State {
  explicit State(SocksOptions options_in) : options(options_in), acceptor(std::in_place, loop.context()) {}

  Settings settings() const {
    std::lock_guard lock(mutex);
    return current;
  }

  // The count goes up under the mutex that wait_for_datagrams holds while testing its condition,
  // so a waiter cannot miss the notification between test and sleep. The datagram is kept whole,
  // SOCKS header included.
  void record(std::vector<std::uint8_t> datagram) {
    {
      std::lock_guard lock(mutex);
      last = std::move(datagram);
      ++datagrams;
    }
    changed.notify_all();
  }

  SocksOptions options;
  LoopThreads loop;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Settings current;
  std::vector<std::uint8_t> last;

  std::atomic<int> accepted{0};
  std::atomic<int> open{0};
  std::atomic<int> peak{0};
  std::atomic<int> associations{0};
  std::atomic<int> open_relays{0};
  std::atomic<int> datagrams{0};
};

namespace {

using State = Socks5Server::State;

// Errors are ignored because some paths close a socket that is closed already or whose peer has
// gone.
void close_socket(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Every co_await here initialises a declaration, and every branch that
// awaits declares something (GCC 12 lays out such frames wrongly otherwise).
asio::awaitable<bool> send(tcp::socket& socket, const void* data, std::size_t size) {
  // data is not copied: it must stay valid until the write completes, so callers pass buffers that
  // live in their own coroutine frame.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data, size), use_tuple);
  (void)n;
  co_return !ec;
}

template <std::size_t N>
asio::awaitable<bool> read_exactly(tcp::socket& socket, std::array<std::uint8_t, N>& into, std::size_t count = N) {
  // Fails if the stream ends before count bytes have come. count must not exceed N, as nothing
  // here checks it against the array.
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(into.data(), count), use_tuple);
  (void)n;
  co_return !ec;
}

// Reads until the peer goes; what it sends is dropped.
asio::awaitable<bool> hold(tcp::socket& socket) {
  std::array<char, 1024> sink{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    (void)n;
    if (ec) {
      co_return true;
    }
  }
}

// Copies one way until a read or write fails, then closes both sockets. That makes the pending
// read of the pump in the other direction fail too, so the end of one side ends both.
asio::awaitable<bool> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, PUMP_BYTES> buffer{};
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (read_error) {
      break;
    }
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
    (void)written;
    if (write_error) {
      break;
    }
  }
  close_socket(from);
  close_socket(to);
  co_return true;
}

// Both directions until either side ends.
asio::awaitable<bool> splice(tcp::socket& client, tcp::socket& upstream) {
  // The timer is set never to expire and serves as a signal: cancel wakes the waiter. finished
  // covers the case that the spawned pump ends first, when cancel has no waiter to wake.
  struct Done {
    explicit Done(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool finished = false;
  };
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(executor);
  asio::co_spawn(executor, pump(client, upstream), [done](std::exception_ptr, bool) {
    done->finished = true;
    done->timer.cancel();
  });
  const bool pumped = co_await pump(upstream, client);
  (void)pumped;
  // The spawned pump holds references to client and upstream, which belong to callers' frames, so
  // splice may not return before that pump has ended.
  if (!done->finished) {
    auto [waited] = co_await done->timer.async_wait(use_tuple);
    (void)waited;
  }
  co_return true;
}

// The HTTP side of a mixed port: the connection as it came, first byte included.
asio::awaitable<bool> pass_to_http(tcp::socket& client, std::uint8_t first, std::uint16_t http_port) {
  tcp::socket upstream(client.get_executor());
  auto [ec] = co_await upstream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), http_port), use_tuple);
  if (ec) {
    close_socket(client);
    co_return false;
  }
  error_code ignored;
  upstream.set_option(tcp::no_delay(true), ignored);
  // serve has already taken this byte off the stream, so it must go ahead of everything splice
  // copies. As a by-value parameter it stays valid during the write.
  const bool sent = co_await send(upstream, &first, 1);
  if (!sent) {
    close_socket(client);
    co_return false;
  }
  const bool spliced = co_await splice(client, upstream);
  co_return spliced;
}

struct Destination {
  std::string host;  // an address literal or a name
  std::uint16_t port = 0;
};

// The address and port of a request, after its first four bytes.
asio::awaitable<std::optional<Destination>> read_destination(tcp::socket& socket, std::uint8_t type) {
  // Room for the longest name and its port: 255 + 2 = 257 bytes.
  std::array<std::uint8_t, 258> bytes{};
  Destination destination;
  if (type == 0x01) {
    // Four address bytes and two port bytes, high byte first: 0x1F 0x90 is 31 * 256 + 144 = 8080.
    const bool read = co_await read_exactly(socket, bytes, 6);
    if (!read) {
      co_return std::nullopt;
    }
    destination.host = asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
    destination.port = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  } else if (type == 0x04) {
    const bool read = co_await read_exactly(socket, bytes, 18);
    if (!read) {
      co_return std::nullopt;
    }
    asio::ip::address_v6::bytes_type raw{};
    std::copy(bytes.begin(), bytes.begin() + 16, raw.begin());
    destination.host = asio::ip::address_v6(raw).to_string();
    destination.port = static_cast<std::uint16_t>((bytes[16] << 8) | bytes[17]);
  } else if (type == 0x03) {
    const bool read_length = co_await read_exactly(socket, bytes, 1);
    if (!read_length) {
      co_return std::nullopt;
    }
    // Saved before the next read overwrites bytes[0]. For "localhost" length is 9: 11 bytes are
    // read, the name in 0 to 8 and the port in 9 and 10.
    const std::size_t length = bytes[0];
    const bool read = co_await read_exactly(socket, bytes, length + 2);
    if (!read) {
      co_return std::nullopt;
    }
    destination.host.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    destination.port = static_cast<std::uint16_t>((bytes[length] << 8) | bytes[length + 1]);
  } else {
    co_return std::nullopt;
  }
  co_return destination;
}

std::array<std::uint8_t, 10> reply_bytes(std::uint8_t code, const asio::ip::address_v4& address, std::uint16_t port) {
  const auto raw = address.to_bytes();
  return {0x05,
          code,
          0x00,
          0x01,
          raw[0],
          raw[1],
          raw[2],
          raw[3],
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port & 0xFF)};
}

asio::awaitable<bool> dial(tcp::socket& upstream, const Destination& target) {
  error_code literal_error;
  const auto address = asio::ip::make_address(target.host, literal_error);
  if (!literal_error) {
    auto [ec] = co_await upstream.async_connect(tcp::endpoint(address, target.port), use_tuple);
    co_return !ec;
  }
  tcp::resolver resolver(upstream.get_executor());
  const std::string service = std::to_string(target.port);  // no temporary inside the awaited call (GCC 12)
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, service, use_tuple);
  if (resolve_error) {
    co_return false;
  }
  auto [ec, endpoint] = co_await asio::async_connect(upstream, endpoints, use_tuple);
  (void)endpoint;
  co_return !ec;
}

// The relay of one association. The first datagram's sender is the client;
// a datagram from anyone else is an answer for it. Destinations given by
// name are not relayed: the checks send addresses.
struct Relay {
  explicit Relay(const asio::any_io_executor& executor) : socket(executor) {}
  udp::socket socket;
  std::optional<udp::endpoint> client;
};

// Runs detached from associate: settings is a copy, and the shared relay keeps the socket object
// alive until the pending receive has failed. state is a reference and must outlive the coroutine.
asio::awaitable<void> relay_datagrams(State& state, std::shared_ptr<Relay> relay, Settings settings) {
  struct Counted {
    explicit Counted(std::atomic<int>& counter_in) : counter(counter_in) { ++counter; }
    ~Counted() { --counter; }
    std::atomic<int>& counter;
  } counted(state.open_relays);
  std::vector<std::uint8_t> buffer(DATAGRAM_BYTES);
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await relay->socket.async_receive_from(asio::buffer(buffer), sender, use_tuple);
    if (ec) {
      break;
    }
    if (!relay->client) {
      relay->client = sender;
    }
    if (sender != *relay->client) {
      if (settings.udp != UdpRelay::Forward || !sender.address().is_v4()) {
        continue;
      }
      // Sized first and filled in place: GCC 12 warns falsely about inserting into a small vector.
      std::vector<std::uint8_t> framed(10 + n);
      // Builds the SOCKS UDP header: bytes 0 to 2 (reserved and fragment) stay zero from the
      // constructor, 3 is the IPv4 type, 4 to 7 the sender's address, 8 and 9 its port; the
      // payload starts at 10.
      framed[3] = 0x01;
      const auto raw = sender.address().to_v4().to_bytes();
      std::copy(raw.begin(), raw.end(), framed.begin() + 4);
      framed[8] = static_cast<std::uint8_t>(sender.port() >> 8);
      framed[9] = static_cast<std::uint8_t>(sender.port() & 0xFF);
      std::copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), framed.begin() + 10);
      auto [send_error, sent] = co_await relay->socket.async_send_to(asio::buffer(framed), *relay->client, use_tuple);
      (void)send_error;
      (void)sent;
      continue;
    }
    // Recorded before the mode and the header are looked at, so swallowed, fragmented and
    // malformed datagrams count too; answers from destinations do not.
    state.record(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
    if (settings.udp == UdpRelay::Swallow) {
      continue;
    }
    if (settings.udp == UdpRelay::Short) {
      const std::vector<std::uint8_t> answer(settings.short_bytes, 0x00);
      auto [send_error, sent] = co_await relay->socket.async_send_to(asio::buffer(answer), sender, use_tuple);
      (void)send_error;
      (void)sent;
      continue;
    }
    // Forward: 00 00 frag atyp address port data; fragments and names are dropped.
    if (n < 10 || buffer[2] != 0x00 || (buffer[3] != 0x01 && buffer[3] != 0x04)) {
      continue;
    }
    udp::endpoint target;
    // The header takes 4 + 4 + 2 = 10 bytes with IPv4 and 4 + 16 + 2 = 22 with IPv6. The test of n
    // above covers just the shorter one, hence the second test below.
    std::size_t header = 10;
    if (buffer[3] == 0x01) {
      target = udp::endpoint(asio::ip::address_v4({buffer[4], buffer[5], buffer[6], buffer[7]}),
                             static_cast<std::uint16_t>((buffer[8] << 8) | buffer[9]));
    } else {
      header = 22;
      if (n < header) {
        continue;
      }
      asio::ip::address_v6::bytes_type raw{};
      std::copy(buffer.begin() + 4, buffer.begin() + 20, raw.begin());
      target = udp::endpoint(asio::ip::address_v6(raw), static_cast<std::uint16_t>((buffer[20] << 8) | buffer[21]));
    }
    if (!target.address().is_v4()) {
      continue;  // the relay socket is IPv4
    }
    auto [send_error, sent] =
        co_await relay->socket.async_send_to(asio::buffer(buffer.data() + header, n - header), target, use_tuple);
    (void)send_error;
    (void)sent;
  }
}

// Always true; a value so that its caller's branch declares what it awaits.
asio::awaitable<bool> associate(State& state, tcp::socket& client, const Settings& settings) {
  const auto executor = co_await asio::this_coro::executor;
  auto relay = std::make_shared<Relay>(executor);
  error_code ec;
  relay->socket.open(udp::v4(), ec);
  if (!ec) {
    relay->socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  }
  if (ec) {
    const auto refused = reply_bytes(0x01, asio::ip::address_v4::any(), 0);
    const bool sent = co_await send(client, refused.data(), refused.size());
    (void)sent;
    close_socket(client);
    co_return true;
  }
  // Counted before the reply goes out, so a client that has its grant is already in the number.
  ++state.associations;
  const auto granted = reply_bytes(0x00, asio::ip::address_v4::loopback(), relay->socket.local_endpoint().port());
  asio::co_spawn(executor, relay_datagrams(state, relay, settings), asio::detached);
  const bool sent = co_await send(client, granted.data(), granted.size());
  if (sent) {
    // The association lasts as long as its TCP connection.
    const bool held = co_await hold(client);
    (void)held;
  }
  error_code ignored;
  // Closing the socket makes the pending receive in relay_datagrams fail, which ends that
  // coroutine and lowers open_relays.
  relay->socket.close(ignored);
  close_socket(client);
  co_return true;
}

// client is owned by this frame, so the plain co_return paths close the connection by destroying
// it.
asio::awaitable<void> serve(State& state, tcp::socket client) {
  const OpenCount<State> counted(state);
  const Settings settings = state.settings();
  error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);

  std::array<std::uint8_t, 2> greeting{};
  // One byte alone decides the protocol; reading more here would take bytes that pass_to_http does
  // not forward.
  const bool greeted = co_await read_exactly(client, greeting, 1);
  if (!greeted) {
    co_return;
  }
  if (greeting[0] != 0x05) {
    const std::optional<std::uint16_t> http_port = state.options.http_port;
    if (http_port) {
      const bool passed = co_await pass_to_http(client, greeting[0], *http_port);
      (void)passed;
    }
    close_socket(client);
    co_return;
  }
  if (settings.behaviour == SocksBehaviour::Silent) {
    const bool held = co_await hold(client);
    (void)held;
    co_return;
  }
  std::array<std::uint8_t, 255> methods{};
  // greeting[0] now takes the number of methods. At most 255 can follow, which fits methods; the
  // list is read to clear the stream, and its content does not affect the answer.
  const bool counted_methods = co_await read_exactly(client, greeting, 1);
  if (!counted_methods) {
    co_return;
  }
  const bool listed = co_await read_exactly(client, methods, greeting[0]);
  if (!listed) {
    co_return;
  }
  if (settings.behaviour == SocksBehaviour::Junk) {
    const bool sent = co_await send(client, settings.junk.data(), settings.junk.size());
    (void)sent;
    close_socket(client);
    co_return;
  }
  const std::array<std::uint8_t, 2> no_authentication{0x05, 0x00};
  const bool chosen = co_await send(client, no_authentication.data(), no_authentication.size());
  if (!chosen) {
    co_return;
  }
  if (settings.behaviour == SocksBehaviour::CloseAfterGreeting) {
    close_socket(client);
    co_return;
  }
  std::array<std::uint8_t, 4> head{};
  const bool requested = co_await read_exactly(client, head);
  if (!requested) {
    co_return;
  }
  const std::optional<Destination> destination = co_await read_destination(client, head[3]);
  if (!destination) {
    close_socket(client);
    co_return;
  }
  if (settings.behaviour == SocksBehaviour::HalfReply) {
    const auto whole = reply_bytes(0x00, asio::ip::address_v4::loopback(), 1);
    // Half of the ten bytes go out and the connection stays open, so the client is left waiting
    // for the rest rather than seeing an end of stream.
    const bool sent = co_await send(client, whole.data(), 5);
    if (sent) {
      const bool held = co_await hold(client);
      (void)held;
    }
    co_return;
  }
  const std::uint8_t command = head[1];
  // A set reply_code wins over the command. Without one, CONNECT (1) and UDP ASSOCIATE (3) give 0
  // and go on; another command, such as BIND (2), gives 7, command not supported.
  const std::uint8_t code =
      settings.reply_code != 0 ? settings.reply_code : (command == 0x01 || command == 0x03 ? 0 : 7);
  if (code != 0) {
    const auto refused = reply_bytes(code, asio::ip::address_v4::any(), 0);
    const bool sent = co_await send(client, refused.data(), refused.size());
    (void)sent;
    close_socket(client);
    co_return;
  }
  if (command == 0x03) {
    const bool associated = co_await associate(state, client, settings);
    (void)associated;
    co_return;
  }
  tcp::socket upstream(client.get_executor());
  // Success is reported after the connection is made; a failure to dial, even a name that does not
  // resolve, is answered with code 5.
  const bool connected = co_await dial(upstream, *destination);
  if (!connected) {
    const auto refused = reply_bytes(0x05, asio::ip::address_v4::any(), 0);  // connection refused
    const bool sent = co_await send(client, refused.data(), refused.size());
    (void)sent;
    close_socket(client);
    co_return;
  }
  upstream.set_option(tcp::no_delay(true), ignored);
  const tcp::endpoint local = upstream.local_endpoint(ignored);
  const auto granted = reply_bytes(0x00, asio::ip::address_v4::loopback(), local.port());
  const bool sent = co_await send(client, granted.data(), granted.size());
  if (!sent) {
    co_return;
  }
  const bool spliced = co_await splice(client, upstream);
  (void)spliced;
}

asio::awaitable<void> accept_loop(State& state) {
  for (;;) {
    auto [ec, socket] = co_await state.acceptor->async_accept(state.loop.context(), use_tuple);
    if (ec) {
      if (!state.acceptor->is_open()) {
        co_return;
      }
      continue;
    }
    ++state.accepted;
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

Socks5Server::Socks5Server(SocksOptions options) : state_(std::make_shared<State>(options)) {
  State& state = *state_;
  state.port = listen_on_loopback(*state.acceptor);
  asio::co_spawn(state.loop.context(), accept_loop(state), asio::detached);
  state.loop.start();
}

Socks5Server::~Socks5Server() {
  State& state = *state_;
  // The order matters: accept_loop uses the acceptor, so the loop is halted first; the acceptor is
  // built on the loop's context, so it goes before that is destroyed.
  state.loop.halt();
  state.acceptor.reset();
  state.loop.destroy();
}

std::uint16_t Socks5Server::port() const {
  return state_->port;
}

void Socks5Server::set_behaviour(SocksBehaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->current.behaviour = behaviour;
}

void Socks5Server::set_reply_code(std::uint8_t code) {
  std::lock_guard lock(state_->mutex);
  state_->current.reply_code = code;
}

void Socks5Server::set_udp(UdpRelay relay) {
  std::lock_guard lock(state_->mutex);
  state_->current.udp = relay;
}

void Socks5Server::set_short_bytes(std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->current.short_bytes = bytes;
}

void Socks5Server::set_junk(std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->current.junk = std::move(bytes);
}

int Socks5Server::connections() const {
  return state_->accepted.load();
}
int Socks5Server::open_connections() const {
  return state_->open.load();
}
int Socks5Server::associations() const {
  return state_->associations.load();
}
int Socks5Server::open_relays() const {
  return state_->open_relays.load();
}
int Socks5Server::datagrams() const {
  return state_->datagrams.load();
}

// Empty until a first datagram has been recorded.
std::vector<std::uint8_t> Socks5Server::last_datagram() const {
  std::lock_guard lock(state_->mutex);
  return state_->last;
}

// Waits for the total since the server was made, not for count new datagrams, so it returns at
// once if enough have come already. False means that limit passed with fewer.
bool Socks5Server::wait_for_datagrams(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->datagrams.load() >= count; });
}

// http_.port() is read while socks_ is being initialised, so http_ must be declared before socks_
// in the class.
MixedPort::MixedPort() : socks_(SocksOptions{.http_port = http_.port()}) {}

}  // namespace brisvane::testing
