/*
 * Accepts loopback connections, reads one request head from each, then tunnels to the named host,
 * forwards the request there, or misbehaves as configured. accept_loop spawns a serve coroutine
 * per connection; serve works out the destination, dials it and hands both sockets to relay, which
 * runs one pump per direction. The settings and the target log share a mutex, while the counters
 * are atomics. The coroutines hold plain references to the State, so the destructor halts the
 * loops before it takes anything apart.
 */
#include "support/http_proxy.h"
#include "support/listener.h"
#include "support/open_count.h"

#include "support/loop_thread.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <mutex>

namespace brisvane::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors arrive as the first tuple element instead of being thrown, so each await below tests its
// own result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A head that reaches this size without its blank line fails the read, and serve then ends without
// an answer.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::size_t RELAY_BUFFER_BYTES = 16 * 1024;

struct Settings {
  ProxyBehaviour behaviour = ProxyBehaviour::Relay;
  std::chrono::milliseconds delay{0};
  std::optional<std::size_t> break_after;
};

}  // namespace

struct TestProxy::State {
  explicit State(int threads) : loop(threads), acceptor(std::in_place, loop.context()) {}

  // Returns a copy, so a connection works from one consistent set of values without holding the
  // lock across an await.
  Settings settings() const {
    std::lock_guard lock(mutex);
    return current;
  }

  // Declared before the acceptor, which is constructed from this loop's context.
  LoopThreads loop;
  // Optional so that the destructor can destroy it between halting and destroying the loops.
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  Settings current;
  std::vector<std::string> targets;

  std::atomic<int> accepted{0};
  std::atomic<int> open{0};
  std::atomic<int> peak{0};
  std::atomic<int> tunnels{0};
  std::atomic<int> forwarded{0};
};

namespace {

using State = TestProxy::State;

// Errors are ignored because the peer may be gone already, or the other pump may have closed this
// socket first.
void close_socket(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Every co_await here initialises a declaration, and every branch that
// awaits declares something: GCC 12 lays out the coroutine frame wrongly for
// an awaiting if-branch without a declaration of its own.
asio::awaitable<bool> write_text(tcp::socket& socket, std::string_view text) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), use_tuple);
  (void)n;
  co_return !ec;
}

// One direction of a connection. `budget`, when given, is how many bytes may
// still pass; once spent both sockets are closed.
asio::awaitable<bool> pump(tcp::socket& from, tcp::socket& to, std::optional<std::size_t> budget) {
  std::array<char, RELAY_BUFFER_BYTES> buffer{};
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (read_error) {
      break;
    }
    std::size_t pass = n;
    // With 10 bytes left and 16 read, 10 are passed on and the budget drops to 0. A budget that
    // starts at 0 lets nothing through and cuts at the first read.
    if (budget) {
      pass = std::min(pass, *budget);
      *budget -= pass;
    }
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), pass), use_tuple);
    (void)written;
    // The budget is tested after the write, so the last permitted bytes are written before the
    // cut.
    if (write_error || (budget && *budget == 0)) {
      break;
    }
  }
  // Closing both sockets also fails the opposite pump's pending read, which is how one direction
  // ends the other.
  close_socket(from);
  close_socket(to);
  co_return true;
}

struct Target {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port".
std::optional<Target> split_host_port(std::string_view text, std::string_view default_port) {
  // "[::1]:8080" gives "::1" and "8080"; "example.org" keeps the default port.
  std::string_view host = text;
  std::string_view port = default_port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    // The brackets are dropped because make_address, used by dial, takes a bare address.
    host = text.substr(1, close - 1);
    if (close + 1 < text.size() && text[close + 1] == ':') {
      port = text.substr(close + 2);
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // "host:" has an empty port and is refused here, which serve turns into a 502.
  if (host.empty() || port.empty()) {
    return std::nullopt;
  }
  return Target{std::string(host), std::string(port)};
}

asio::awaitable<bool> dial(tcp::socket& upstream, const Target& target) {
  const auto executor = co_await asio::this_coro::executor;
  error_code literal_error;
  // A literal address is connected to directly; anything that does not parse as one goes through
  // the resolver.
  const auto address = asio::ip::make_address(target.host, literal_error);
  if (!literal_error) {
    auto [ec] = co_await upstream.async_connect(
        tcp::endpoint(address, static_cast<std::uint16_t>(std::stoi(target.port))), use_tuple);
    co_return !ec;
  }
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
  if (resolve_error) {
    co_return false;
  }
  // A name may resolve to several endpoints; they are tried in turn until one connects.
  auto [ec, endpoint] = co_await asio::async_connect(upstream, endpoints, use_tuple);
  (void)endpoint;
  co_return !ec;
}

asio::awaitable<bool> relay(tcp::socket& client, tcp::socket& upstream, std::string first_bytes,
                            std::optional<std::size_t> budget) {
  // Bytes already taken from the client must go out before the pumps start, or later client data
  // could overtake them.
  if (!first_bytes.empty()) {
    auto [ec, n] = co_await asio::async_write(upstream, asio::buffer(first_bytes), use_tuple);
    (void)n;
    if (ec) {
      co_return false;
    }
  }
  // The client-to-upstream direction runs beside this one; each closes both
  // sockets when it ends, which ends the other. `done` tells this frame when
  // it may go.
  struct Done {
    // The timer serves as a signal: its expiry is never reached in practice, and cancelling it
    // wakes the waiter.
    explicit Done(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool finished = false;
  };
  auto executor = co_await asio::this_coro::executor;
  // Shared with the completion handler, which keeps the timer alive for its own use.
  auto done = std::make_shared<Done>(executor);
  // This pump refers to sockets that live in serve's frame, so relay must not return while it
  // still runs. It gets no budget: just the bytes going back to the client are limited.
  asio::co_spawn(executor, pump(client, upstream, std::nullopt), [done](std::exception_ptr, bool) {
    done->finished = true;
    done->timer.cancel();
  });
  const bool pumped = co_await pump(upstream, client, budget);
  (void)pumped;
  // The flag comes first because a cancel that finds no waiter leaves no trace; waiting after it
  // would not end.
  if (!done->finished) {
    auto [waited] = co_await done->timer.async_wait(use_tuple);
    (void)waited;
  }
  co_return true;
}

asio::awaitable<void> serve(State& state, tcp::socket client) {
  // Held for the life of the frame, so that it covers the early returns below as well.
  const OpenCount<State> counted(state);
  // Taken once at the start, so a setter called later does not change a connection already being
  // served.
  const Settings settings = state.settings();
  if (settings.behaviour == ProxyBehaviour::CloseAtOnce) {
    close_socket(client);
    co_return;
  }
  error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);

  std::string head;
  // The read may run past the blank line. head_end counts the bytes up to and including it, and
  // anything behind it is tunnel data or part of a body.
  auto [read_error, head_end] =
      co_await asio::async_read_until(client, asio::dynamic_buffer(head, MAX_HEAD_BYTES), "\r\n\r\n", use_tuple);
  if (read_error) {
    co_return;
  }
  const std::size_t line_end = head.find("\r\n");
  // A view into head, which must stay unchanged until first_bytes has been put together.
  const std::string_view line = std::string_view(head).substr(0, line_end);
  const std::size_t first_space = line.find(' ');
  // With no space at all, first_space + 1 wraps round to 0, this search fails too, and the request
  // gets a 400.
  const std::size_t second_space = line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
    const bool answered =
        co_await write_text(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    (void)answered;
    close_socket(client);
    co_return;
  }
  const std::string method(line.substr(0, first_space));
  const std::string target(line.substr(first_space + 1, second_space - first_space - 1));
  const bool tunnel = method == "CONNECT";
  {
    // Logged and counted before the delay and the misbehaviour, so forbidden and unanswered
    // requests show in the targets and counters too.
    std::lock_guard lock(state.mutex);
    state.targets.push_back(target);
  }
  ++(tunnel ? state.tunnels : state.forwarded);

  if (settings.delay.count() > 0) {
    asio::steady_timer pause(co_await asio::this_coro::executor, settings.delay);
    auto [waited] = co_await pause.async_wait(use_tuple);
    (void)waited;
  }
  if (settings.behaviour == ProxyBehaviour::Silent) {
    std::array<char, 1024> sink{};
    // Reading on is what notices the client leaving; the read error then ends the coroutine.
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), use_tuple);
      (void)n;
      if (ec) {
        co_return;
      }
    }
  }
  if (settings.behaviour == ProxyBehaviour::Forbid) {
    const bool answered =
        co_await write_text(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    (void)answered;
    close_socket(client);
    co_return;
  }

  std::optional<Target> destination;
  std::string first_bytes;
  if (tunnel) {
    destination = split_host_port(target, "443");
  } else if (target.starts_with("http://")) {
    // Absolute form: the rest of the head (and any body bytes read with it)
    // goes on as it came, with the request line in origin form.
    const std::size_t authority_end = target.find_first_of("/?", 7);
    destination = split_host_port(std::string_view(target).substr(7, authority_end - 7), "80");
    std::string path = authority_end == std::string::npos ? "/" : target.substr(authority_end);
    if (path.front() == '?') {
      path.insert(path.begin(), '/');
    }
    first_bytes = method + " " + path + std::string(line.substr(second_space)) + head.substr(line_end);
  }
  tcp::socket upstream(client.get_executor());
  bool connected = false;
  if (destination) {
    const bool dialled = co_await dial(upstream, *destination);
    connected = dialled;
  }
  if (!connected) {
    const bool answered =
        co_await write_text(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    (void)answered;
    close_socket(client);
    co_return;
  }
  upstream.set_option(tcp::no_delay(true), ignored);
  if (tunnel) {
    if (head.size() > head_end) {
      first_bytes = head.substr(head_end);  // the client did not wait for the answer
    }
    const bool answered = co_await write_text(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (!answered) {
      co_return;
    }
  }
  // From here on bytes pass unread: further requests on this connection go to the same upstream
  // and appear in neither targets nor the counters.
  const bool relayed = co_await relay(client, upstream, std::move(first_bytes), settings.break_after);
  (void)relayed;
}

asio::awaitable<void> accept_loop(State& state) {
  for (;;) {
    // The new socket belongs to the context that next() picks, and serve is spawned on that
    // socket's executor.
    auto [ec, socket] = co_await state.acceptor->async_accept(state.loop.next(), use_tuple);
    if (ec) {
      // A closed acceptor ends the loop; other errors are passed over and accepting goes on.
      if (!state.acceptor->is_open()) {
        co_return;
      }
      continue;
    }
    ++state.accepted;
    // Fetched before the move below, since the order in which call arguments are evaluated is not
    // fixed.
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

TestProxy::TestProxy(ProxyOptions options) : state_(std::make_shared<State>(options.threads)) {
  State& state = *state_;
  // Listening begins before the loops start, so port() and url() are valid as soon as the
  // constructor returns.
  state.port = listen_on_loopback(*state.acceptor);
  asio::co_spawn(state.loop.context(), accept_loop(state), asio::detached);
  state.loop.start();
}

TestProxy::~TestProxy() {
  State& state = *state_;
  // The loops stop first, so that no accept is being handled while the acceptor goes; the acceptor
  // must go before the loop whose context it uses.
  state.loop.halt();
  state.acceptor.reset();
  state.loop.destroy();
}

std::uint16_t TestProxy::port() const {
  return state_->port;
}
std::string TestProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

void TestProxy::set_behaviour(ProxyBehaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->current.behaviour = behaviour;
}

void TestProxy::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->current.delay = delay;
}

void TestProxy::set_break_after(std::optional<std::size_t> bytes) {
  std::lock_guard lock(state_->mutex);
  state_->current.break_after = bytes;
}

int TestProxy::connections() const {
  return state_->accepted.load();
}
int TestProxy::peak_connections() const {
  return state_->peak.load();
}
int TestProxy::tunnels() const {
  return state_->tunnels.load();
}
int TestProxy::forwarded() const {
  return state_->forwarded.load();
}

std::vector<std::string> TestProxy::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

}  // namespace brisvane::testing
