/*
 * Runs small TCP and UDP peers on loopback, as detached coroutines on one loop thread. Adding a
 * peer binds a socket to a port the system picks, moves the socket into a coroutine that owns it
 * from then on, and returns the port. TCP accept loops spawn a further coroutine for each
 * connection they serve. A relay's connections share one state object without locks, because a
 * single thread runs them all. Coroutines end when their sockets fail or close, and the destructor
 * destroys those still waiting.
 */
#include "fault_net.h"

#include "support/loop_thread.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace brisvane::lab {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

// Errors come back as the first element of a tuple. Thrown instead, one failed accept would leave
// the accept loop and end that peer.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t STUN_MAGIC = 0x2112A442;

// Zero linger makes the close send a reset rather than an orderly end, so it has to be set first.
// Errors are ignored because the socket may never have connected or may already be closed.
void reset(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

tcp::acceptor listen_on_loopback(asio::io_context& context) {
  tcp::acceptor acceptor(context);
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(local.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(local);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

// Every co_await initialises a declaration of its own, and every branch
// that awaits declares something: GCC 12 lays out other shapes wrongly.

asio::awaitable<void> hold(tcp::socket socket) {
  std::array<char, 4096> sink{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    (void)n;
    // The peer's end of stream arrives here as an error too; returning destroys the socket, which
    // closes it.
    if (ec) {
      co_return;
    }
  }
}

asio::awaitable<void> accept_silently(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      // A failed accept, such as a connection aborted in the queue, must not end the peer; the
      // loop stops only once the acceptor itself is closed.
      if (!acceptor.is_open()) {
        co_return;
      }
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), hold(std::move(socket)), asio::detached);
  }
}

struct Pair {
  explicit Pair(tcp::socket client_in) : client(std::move(client_in)), upstream(client.get_executor()) {}
  // Has to stay declared before upstream, which takes its executor from this socket during
  // construction.
  tcp::socket client;
  tcp::socket upstream;
};

struct Relay {
  Relay(asio::any_io_executor executor, std::uint16_t target_port, std::chrono::milliseconds after)
      : target(asio::ip::make_address_v4("127.0.0.1"), target_port), cut_after(after), timer(std::move(executor)) {}
  tcp::endpoint target;
  std::chrono::milliseconds cut_after;
  asio::steady_timer timer;
  // One clock serves the whole relay: the first client data on any connection sets this, and it is
  // never cleared.
  bool started = false;
  bool cut = false;
  // Weak, so that a pair closes its sockets as soon as both its pumps have ended instead of
  // staying open until the cut.
  std::vector<std::weak_ptr<Pair>> live;
};

asio::awaitable<void> cut_later(std::shared_ptr<Relay> relay) {
  relay->timer.expires_after(relay->cut_after);
  auto [ec] = co_await relay->timer.async_wait(use_tuple);
  (void)ec;
  // A pair still connecting upstream is not in the list yet, so the loop below misses it;
  // relay_one sees this flag once its connect finishes and resets the pair itself.
  relay->cut = true;
  for (const std::weak_ptr<Pair>& held : relay->live) {
    if (const std::shared_ptr<Pair> pair = held.lock()) {
      reset(pair->client);
      reset(pair->upstream);
    }
  }
  relay->live.clear();
}

// Two of these run per pair, one for each direction. Each holds the pair by shared_ptr, which
// keeps the socket references below valid across every suspension.
asio::awaitable<void> pump(std::shared_ptr<Relay> relay, std::shared_ptr<Pair> pair, bool from_client) {
  tcp::socket& from = from_client ? pair->client : pair->upstream;
  tcp::socket& to = from_client ? pair->upstream : pair->client;
  std::array<char, 16384> buffer{};
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    // Passing the end on as a half-close lets the opposite direction finish what it is still
    // carrying.
    if (read_error) {
      error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    // Setting the flag before spawning, with no suspension in between, means no second pump can
    // start another timer. Bytes from upstream do not count.
    if (from_client && !relay->started) {
      relay->started = true;
      asio::co_spawn(from.get_executor(), cut_later(relay), asio::detached);
    }
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
    (void)written;
    if (write_error) {
      co_return;
    }
  }
}

asio::awaitable<void> relay_one(std::shared_ptr<Relay> relay, tcp::socket client) {
  auto pair = std::make_shared<Pair>(std::move(client));
  auto [ec] = co_await pair->upstream.async_connect(relay->target, use_tuple);
  // The cut may have fallen during the connect. From this check to the push into the list nothing
  // suspends, so cut_later cannot run in between and miss the pair.
  if (ec || relay->cut) {
    reset(pair->client);
    reset(pair->upstream);
    co_return;
  }
  error_code ignored;
  pair->client.set_option(tcp::no_delay(true), ignored);
  pair->upstream.set_option(tcp::no_delay(true), ignored);
  // Dropping ended pairs on each new connection keeps the list from growing with every connection
  // ever made.
  std::erase_if(relay->live, [](const std::weak_ptr<Pair>& held) { return held.expired(); });
  relay->live.push_back(pair);
  const auto executor = pair->client.get_executor();
  asio::co_spawn(executor, pump(relay, pair, true), asio::detached);
  asio::co_spawn(executor, pump(relay, pair, false), asio::detached);
}

asio::awaitable<void> accept_relayed(tcp::acceptor acceptor, std::shared_ptr<Relay> relay) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (!acceptor.is_open()) {
        co_return;
      }
      continue;
    }
    // The acceptor stays open after the cut, so later clients connect and are then reset rather
    // than refused.
    if (relay->cut) {
      reset(socket);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), relay_one(relay, std::move(socket)), asio::detached);
  }
}

// One piece of every flood, shared by all of them.
const std::string& flood_piece() {
  // Static, so the buffers of suspended writes can point into it without a copy for each
  // connection.
  static const std::string piece(65536, 'x');
  return piece;
}

std::string flood_head(std::optional<std::size_t> length) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  // Tests whether a length was given, not its value: a length of 0 still sends "Content-Length:
  // 0".
  head += length ? "Content-Length: " + std::to_string(*length) + "\r\n" : "Transfer-Encoding: chunked\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

// Until the client has gone (the end of what it sends), so that closing
// never resets what it has yet to read.
asio::awaitable<void> drain(tcp::socket& socket) {
  std::array<char, 4096> sink{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    (void)n;
    if (ec) {
      co_return;
    }
  }
}

asio::awaitable<void> flood_one(tcp::socket socket, std::optional<std::size_t> length) {
  std::array<char, 4096> request{};
  auto [read_error, got] = co_await socket.async_read_some(asio::buffer(request), use_tuple);
  (void)got;
  if (read_error) {
    co_return;
  }
  const std::string head = flood_head(length);
  auto [head_error, head_sent] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
  (void)head_sent;
  if (head_error) {
    co_return;
  }
  const std::string& piece = flood_piece();
  if (!length) {
    char size_line[16];
    // The chunk size is written in hexadecimal: 65536 bytes give "10000\r\n". No zero-sized chunk
    // ever follows, so only a failed write ends the loop below.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    const std::string opening = size_line;
    const std::array<asio::const_buffer, 3> chunk = {asio::buffer(opening), asio::buffer(piece), asio::buffer("\r\n", 2)};
    for (;;) {
      auto [chunk_error, chunk_sent] = co_await asio::async_write(socket, chunk, use_tuple);
      (void)chunk_sent;
      if (chunk_error) {
        co_return;
      }
    }
  }
  // Reached only with a length, since the chunked branch never falls through. A length of 150000
  // goes out as 65536, 65536 and 18928 bytes; 0 writes nothing.
  for (std::size_t left = *length; left > 0;) {
    const std::size_t step = std::min(left, piece.size());
    auto [body_error, body_sent] = co_await asio::async_write(socket, asio::buffer(piece.data(), step), use_tuple);
    (void)body_sent;
    if (body_error) {
      co_return;
    }
    left -= step;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await drain(socket);
}

asio::awaitable<void> accept_floods(tcp::acceptor acceptor, std::optional<std::size_t> length) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (!acceptor.is_open()) {
        co_return;
      }
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), flood_one(std::move(socket), length), asio::detached);
  }
}

asio::awaitable<void> swallow(udp::socket socket) {
  std::array<unsigned char, 1500> datagram{};
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(datagram), sender, use_tuple);
    (void)n;
    // Receive errors on an open socket are passed over, so one bad datagram does not end the peer.
    if (ec && !socket.is_open()) {
      co_return;
    }
  }
}

// Reads four bytes, highest first: 21 12 A4 42 gives 0x2112A442. Widening before the shift keeps
// the top byte from overflowing a signed int. The caller must have checked that four bytes are
// there.
std::uint32_t read32(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// Appends the low 16 bits in network order, so 12 becomes 00 0C; higher bits are dropped.
void put16(std::vector<unsigned char>& out, unsigned value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}

void put32(std::vector<unsigned char>& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xffff);
}

}  // namespace

// The counter is atomic because the loop thread raises it while stun_answers() may read it from
// another thread.
struct FaultNet::State {
  testing::LoopThreads loop{1};
  std::atomic<int> stun_answers{0};
};

namespace {

asio::awaitable<void> answer_stun(udp::socket socket, FaultNet::State& state) {
  std::array<unsigned char, 1500> datagram{};
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(datagram), sender, use_tuple);
    if (ec) {
      if (!socket.is_open()) {
        co_return;
      }
      continue;
    }
    // The length test has to come first: the buffer keeps bytes of earlier datagrams, and a short
    // one would otherwise be judged by them. The IPv4 test guards to_v4() below, which throws for
    // other addresses.
    const bool binding_request = n >= 20 && datagram[0] == 0x00 && datagram[1] == 0x01 &&
                                 read32(datagram.data() + 4) == STUN_MAGIC && sender.address().is_v4();
    if (!binding_request) {
      continue;
    }
    std::vector<unsigned char> reply;
    put16(reply, 0x0101);  // Binding Success Response
    // Counts only what follows the 20-byte header, so the whole reply is 32 bytes.
    put16(reply, 12);      // one attribute of 4 + 8 bytes
    put32(reply, STUN_MAGIC);
    reply.insert(reply.end(), datagram.begin() + 8, datagram.begin() + 20);  // the transaction id
    put16(reply, 0x0020);                                                    // XOR-MAPPED-ADDRESS
    put16(reply, 8);
    reply.push_back(0);
    reply.push_back(0x01);  // IPv4
    // The port is XORed with the upper half of the magic, 0x2112: port 50000 (0xC350) is sent as
    // 0xE242.
    put16(reply, sender.port() ^ (STUN_MAGIC >> 16));
    put32(reply, sender.address().to_v4().to_uint() ^ STUN_MAGIC);
    auto [sent_error, sent] = co_await socket.async_send_to(asio::buffer(reply), sender, use_tuple);
    (void)sent;
    if (!sent_error) {
      // Counted after the send, so a client may hold its answer a moment before the count shows
      // it.
      ++state.stun_answers;
    }
  }
}

}  // namespace

FaultNet::FaultNet() : state_(std::make_shared<State>()) {
  state_->loop.start();
}

FaultNet::~FaultNet() {
  // Halting comes first so that no coroutine is destroyed while the loop thread could still resume
  // it. Both steps run while state_ is held, which keeps the State reference in answer_stun valid
  // to the end.
  state_->loop.halt();
  state_->loop.destroy();  // the coroutines still waiting, and their sockets
}

std::uint16_t FaultNet::add_silent() {
  tcp::acceptor acceptor = listen_on_loopback(state_->loop.context());
  // Read before the acceptor is moved away. It is already listening, so clients may connect as
  // soon as the port is returned, even before the coroutine first runs.
  const std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(state_->loop.context(), accept_silently(std::move(acceptor)), asio::detached);
  return port;
}

std::uint16_t FaultNet::add_cutting_relay(std::uint16_t target, std::chrono::milliseconds cut_after) {
  asio::io_context& context = state_->loop.context();
  tcp::acceptor acceptor = listen_on_loopback(context);
  const std::uint16_t port = acceptor.local_endpoint().port();
  // Each call makes its own Relay, so one relay's cut leaves the others running.
  auto relay = std::make_shared<Relay>(context.get_executor(), target, cut_after);
  asio::co_spawn(context, accept_relayed(std::move(acceptor), std::move(relay)), asio::detached);
  return port;
}

std::uint16_t FaultNet::add_stun() {
  asio::io_context& context = state_->loop.context();
  udp::socket socket(context, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = socket.local_endpoint().port();
  asio::co_spawn(context, answer_stun(std::move(socket), *state_), asio::detached);
  return port;
}

std::uint16_t FaultNet::add_flood(std::optional<std::size_t> length) {
  asio::io_context& context = state_->loop.context();
  tcp::acceptor acceptor = listen_on_loopback(context);
  const std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(context, accept_floods(std::move(acceptor), length), asio::detached);
  udp::socket datagrams(context);
  error_code ec;
  datagrams.open(udp::v4(), ec);
  if (!ec) {
    // TCP and UDP ports are numbered separately, so this number may be taken for UDP. The error is
    // then kept in ec, the socket closes on return, and the TCP flood works without it.
    datagrams.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  }
  if (!ec) {
    asio::co_spawn(context, swallow(std::move(datagrams)), asio::detached);
  }
  return port;
}

// One total for all STUN ports of this object.
int FaultNet::stun_answers() const {
  return state_->stun_answers.load();
}

}  // namespace brisvane::lab
