// The UDP check: a STUN Binding Request relayed through a SOCKS5 UDP
// association on the node's local port.
//
// Every wait has a limit of its own: a timer that, when it runs out, closes
// the association's sockets (and wakes the name lookup), which ends the wait
// in progress with an error. A generation number keeps a limit that ran out
// just as its wait ended from closing the sockets under the next step.
//
// The coroutine rules of tester.cpp hold here too.

#include "scan/tester.h"

#include "async/cancelled.h"
#include "core/errors.h"
#include "scan/tester_rules.h"
#include "net/name_lookup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace brisvane::tester {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

constexpr auto USE_TUPLE = asio::as_tuple(asio::use_awaitable);
// Room for any answer worth counting; a longer one arrives cut, which still counts.
constexpr std::size_t RECEIVE_BYTES = 2048;

struct Association {
  explicit Association(const asio::any_io_executor& executor)
      : control(executor),
        relay(executor),
        limit(executor),
        lookup_wake(executor, asio::steady_timer::time_point::max()) {}
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;
  ~Association() { close(); }

  void close() {
    error_code ignored;
    control.close(ignored);
    relay.close(ignored);
    lookup_wake.cancel();
  }

  tcp::socket control;  // holds the association for as long as it is open
  udp::socket relay;
  asio::steady_timer limit;
  asio::steady_timer lookup_wake;  // never expires by itself; the limit cancels it
  std::uint64_t generation = 0;
};

// The limit of the next wait.
void arm(const std::shared_ptr<Association>& state, Seconds timeout) {
  const std::uint64_t generation = ++state->generation;
  const Seconds bounded = std::clamp(timeout, Seconds(0.0), Seconds(86400.0));
  state->limit.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(bounded));
  state->limit.async_wait([weak = std::weak_ptr<Association>(state), generation](const error_code& ec) {
    const std::shared_ptr<Association> alive = weak.lock();
    if (ec || !alive || alive->generation != generation) {
      return;
    }
    alive->close();
  });
}

void disarm(Association& state) {
  ++state.generation;
  state.limit.cancel();
}

// A wait that ended badly because the check itself is being cancelled is no
// answer "no": the cancellation travels on.
asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

StunTransaction random_transaction() {
  StunTransaction id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    throw Error("нет случайных байтов для запроса STUN");
  }
  return id;
}

std::optional<std::array<std::uint8_t, 4>> first_ipv4(const net::LookupAnswer& answer) {
  for (const tcp::endpoint& endpoint : answer.endpoints) {
    if (endpoint.address().is_v4()) {
      return endpoint.address().to_v4().to_bytes();
    }
  }
  return std::nullopt;
}

// The exchange itself; false at the first step that fails.
asio::awaitable<bool> exchange(std::shared_ptr<Association> state, int port, Seconds timeout, const Environment& env) {
  if (port < 1 || port > 65535 || env.stun_port < 0 || env.stun_port > 65535) {
    co_return false;
  }
  const asio::ip::address_v4 loopback = asio::ip::address_v4::loopback();

  arm(state, timeout);
  const auto [connect_error] =
      co_await state->control.async_connect(tcp::endpoint(loopback, static_cast<std::uint16_t>(port)), USE_TUPLE);
  disarm(*state);
  if (connect_error) {
    const bool stop = co_await cancelled();
    if (stop) {
      throw async::Cancelled();
    }
    co_return false;
  }

  std::array<std::uint8_t, SOCKS_METHOD_REPLY_BYTES> method{};
  arm(state, timeout);
  const auto [greeting_error, greeted] =
      co_await asio::async_write(state->control, asio::buffer(SOCKS_GREETING), USE_TUPLE);
  const auto [method_error, method_bytes] = co_await asio::async_read(state->control, asio::buffer(method), USE_TUPLE);
  disarm(*state);
  (void)greeted;
  (void)method_bytes;
  if (greeting_error || method_error) {
    const bool stop = co_await cancelled();
    if (stop) {
      throw async::Cancelled();
    }
    co_return false;
  }

  std::array<std::uint8_t, SOCKS_REPLY_BYTES> reply{};
  arm(state, timeout);
  const auto [request_error, requested] =
      co_await asio::async_write(state->control, asio::buffer(SOCKS_UDP_ASSOCIATE), USE_TUPLE);
  const auto [reply_error, reply_bytes] = co_await asio::async_read(state->control, asio::buffer(reply), USE_TUPLE);
  disarm(*state);
  (void)requested;
  (void)reply_bytes;
  if (request_error || reply_error) {
    const bool stop = co_await cancelled();
    if (stop) {
      throw async::Cancelled();
    }
    co_return false;
  }
  const std::optional<std::uint16_t> relay_port = relay_port_of(reply);
  if (!relay_port) {
    co_return false;
  }

  net::NameLookup lookup(state->control.get_executor());
  arm(state, timeout);
  const std::optional<net::LookupAnswer> found =
      co_await lookup.resolve(env.stun_host, static_cast<std::uint16_t>(env.stun_port), state->lookup_wake);
  disarm(*state);
  lookup.close();
  const std::optional<std::array<std::uint8_t, 4>> stun_address =
      found && !found->error ? first_ipv4(*found) : std::nullopt;
  if (!stun_address) {
    const bool stop = co_await cancelled();
    if (stop) {
      throw async::Cancelled();
    }
    co_return false;
  }

  error_code open_error;
  state->relay.open(udp::v4(), open_error);
  if (!open_error) {
    state->relay.connect(udp::endpoint(loopback, *relay_port), open_error);
  }
  if (open_error) {
    co_return false;
  }
  const std::vector<std::uint8_t> datagram = socks_udp_datagram(
      *stun_address, static_cast<std::uint16_t>(env.stun_port), stun_binding_request(random_transaction()));
  std::array<std::uint8_t, RECEIVE_BYTES> answer{};
  arm(state, timeout);
  const auto [send_error, sent] = co_await state->relay.async_send(asio::buffer(datagram), USE_TUPLE);
  (void)sent;
  if (send_error) {
    disarm(*state);
    const bool stop = co_await cancelled();
    if (stop) {
      throw async::Cancelled();
    }
    co_return false;
  }
  // The first datagram decides; later ones are never read.
  const auto [receive_error, received] = co_await state->relay.async_receive(asio::buffer(answer), USE_TUPLE);
  disarm(*state);
  if (receive_error) {
    const bool stop = co_await cancelled();
    if (stop) {
      throw async::Cancelled();
    }
    co_return false;
  }
  co_return received >= UDP_ANSWER_MIN_BYTES;
}

}  // namespace

asio::awaitable<bool> udp_ok(int port, Seconds timeout, const Environment& env) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<Association>(executor);
  // Closed on every way out, a thrown one included, by the state's destructor.
  const bool answered = co_await exchange(state, port, timeout, env);
  disarm(*state);
  state->close();
  co_return answered;
}

}  // namespace brisvane::tester
