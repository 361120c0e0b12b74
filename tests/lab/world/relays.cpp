#include "relays.h"

#include "support/loop_thread.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <array>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace brisvane::lab {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A scan's speed test passes megabytes through one connection.
constexpr std::size_t PIECE_BYTES = 65536;
constexpr std::size_t MAX_DATAGRAM = 65536;
// A UDP association no datagram has crossed for this long is forgotten.
constexpr auto ASSOCIATION_IDLE = std::chrono::seconds(60);
constexpr auto SWEEP_INTERVAL = std::chrono::seconds(30);
constexpr int PORT_ATTEMPTS = 20;
// How long a cut waits for its last bytes to leave before the reset.
constexpr auto SEND_LIMIT = std::chrono::seconds(2);
constexpr auto SEND_LOOK = std::chrono::milliseconds(1);

const asio::ip::address_v4 LOOPBACK = asio::ip::make_address_v4("127.0.0.1");

struct Pair {
  explicit Pair(tcp::socket client_in) : client(std::move(client_in)), upstream(client.get_executor()) {}
  tcp::socket client;
  tcp::socket upstream;
  std::uint64_t passed = 0;  // both directions, since it was accepted
  bool cutting = false;      // its bytes are through: reset once they have left
  bool ended = false;
};

struct Association {
  Association(asio::io_context& loop, const udp::endpoint& from) : upstream(loop), client(from) {}
  udp::socket upstream;  // connected to the node's inbound
  udp::endpoint client;
  Steady::time_point last = Steady::now();
};

// Everything of one relay lives on its loop and is touched there alone.
struct Relay {
  explicit Relay(asio::io_context& context) : loop(context), hold(context), sweep(context) {}
  asio::io_context& loop;
  tcp::endpoint target;
  std::uint16_t port = 0;
  // Bound beside the listener and never listening: while the relay is
  // killed and nothing listens, the port stays ours.
  tcp::socket hold;
  std::shared_ptr<tcp::acceptor> listening;  // none while killed
  std::shared_ptr<udp::socket> datagrams;    // shadowsocks nodes only
  std::map<udp::endpoint, std::shared_ptr<Association>> associations;
  asio::steady_timer sweep;
  RelayMode mode = RelayMode::Alive;
  std::uint64_t cut_bytes = 0;
  std::uint64_t flapped = 0;  // connections accepted since flapping was set
  std::uint64_t accepted = 0;
  std::uint64_t reset = 0;
  std::vector<std::weak_ptr<Pair>> live;
};

void reset_socket(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Resets both sides once; `by_relay` counts it as the relay's doing.
void end_pair(Relay& relay, Pair& pair, bool by_relay) {
  if (pair.ended) {
    return;
  }
  pair.ended = true;
  reset_socket(pair.client);
  reset_socket(pair.upstream);
  if (by_relay) {
    ++relay.reset;
  }
}

template <typename Function>
auto on_loop(asio::io_context& loop, Function function) -> decltype(function()) {
  std::packaged_task<decltype(function())()> task(std::move(function));
  auto done = task.get_future();
  asio::post(loop, std::move(task));
  return done.get();
}

// Bytes written to the socket that the peer has not acknowledged yet.
int unsent(tcp::socket& socket) {
  int bytes = 0;
  return ::ioctl(socket.native_handle(), SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

// Every co_await initialises a declaration of its own, and every branch
// that awaits declares something: GCC 12 lays out other shapes wrongly.

// A reset drops what the kernel still holds to send, which on a slow
// reader can be megabytes: so a cut waits for the bytes it let through to
// reach the peer first.
asio::awaitable<void> reset_when_sent(std::shared_ptr<Relay> relay, std::shared_ptr<Pair> pair, bool to_upstream) {
  tcp::socket& to = to_upstream ? pair->upstream : pair->client;
  asio::steady_timer look(relay->loop);
  const auto deadline = Steady::now() + SEND_LIMIT;
  while (!pair->ended && unsent(to) > 0 && Steady::now() < deadline) {
    look.expires_after(SEND_LOOK);
    auto [ec] = co_await look.async_wait(use_tuple);
    (void)ec;
  }
  end_pair(*relay, *pair, true);
}

asio::awaitable<void> pump(std::shared_ptr<Relay> relay, std::shared_ptr<Pair> pair, bool from_client) {
  tcp::socket& from = from_client ? pair->client : pair->upstream;
  tcp::socket& to = from_client ? pair->upstream : pair->client;
  std::vector<char> buffer(PIECE_BYTES);
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (read_error) {
      // An end is passed on as an end, anything else (a reset) as a reset.
      if (read_error == asio::error::eof) {
        error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        end_pair(*relay, *pair, false);
      }
      co_return;
    }
    if (pair->cutting) {
      continue;  // the other way is through its bytes: nothing more passes
    }
    std::size_t pass = n;
    bool cutting = false;
    if (relay->mode == RelayMode::Cut) {
      const std::uint64_t left = relay->cut_bytes > pair->passed ? relay->cut_bytes - pair->passed : 0;
      if (n >= left) {
        pass = static_cast<std::size_t>(left);
        cutting = true;
      }
    }
    pair->passed += pass;
    if (pass > 0) {
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), pass), use_tuple);
      (void)written;
      if (write_error) {
        end_pair(*relay, *pair, false);
        co_return;
      }
    }
    if (cutting) {
      pair->cutting = true;
      asio::co_spawn(relay->loop, reset_when_sent(relay, pair, from_client), asio::detached);
      co_return;
    }
  }
}

// A flapping relay's dropped connection goes at the first byte its client
// sends, not at its accept: a reset that lands before the client has seen
// its connect done fails the client's dial, which clients (v2ray) try
// again at once, so the drop would not show.
asio::awaitable<void> drop_at_first_byte(std::shared_ptr<Relay> relay, std::shared_ptr<Pair> pair) {
  std::array<char, 1> first{};
  auto [ec, n] = co_await pair->client.async_read_some(asio::buffer(first), use_tuple);
  (void)n;
  end_pair(*relay, *pair, !ec);
}

asio::awaitable<void> carry(std::shared_ptr<Relay> relay, tcp::socket client, bool dropped) {
  auto pair = std::make_shared<Pair>(std::move(client));
  std::erase_if(relay->live, [](const std::weak_ptr<Pair>& held) { return held.expired(); });
  relay->live.push_back(pair);  // before the connect, so that a kill meanwhile resets it
  if (dropped) {
    asio::co_spawn(relay->loop, drop_at_first_byte(relay, std::move(pair)), asio::detached);
    co_return;
  }
  auto [ec] = co_await pair->upstream.async_connect(relay->target, use_tuple);
  if (ec || pair->ended) {
    end_pair(*relay, *pair, false);
    co_return;
  }
  error_code ignored;
  pair->client.set_option(tcp::no_delay(true), ignored);
  pair->upstream.set_option(tcp::no_delay(true), ignored);
  asio::co_spawn(relay->loop, pump(relay, pair, true), asio::detached);
  asio::co_spawn(relay->loop, pump(relay, pair, false), asio::detached);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Relay> relay, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec) {
      if (!acceptor->is_open()) {
        co_return;
      }
      continue;
    }
    ++relay->accepted;
    const bool dropped = relay->mode == RelayMode::Flapping && ++relay->flapped % 2 == 0;
    asio::co_spawn(relay->loop, carry(relay, std::move(socket), dropped), asio::detached);
  }
}

void listen(const std::shared_ptr<Relay>& relay) {
  auto acceptor = std::make_shared<tcp::acceptor>(relay->loop);
  acceptor->open(tcp::v4());
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(tcp::endpoint(LOOPBACK, relay->port));
  acceptor->listen(asio::socket_base::max_listen_connections);
  relay->listening = acceptor;
  asio::co_spawn(relay->loop, accept_loop(relay, std::move(acceptor)), asio::detached);
}

// Datagrams from the node back to the client they answer.
asio::awaitable<void> give_back(std::shared_ptr<udp::socket> socket, std::shared_ptr<Association> association) {
  std::vector<unsigned char> datagram(MAX_DATAGRAM);
  for (;;) {
    auto [ec, n] = co_await association->upstream.async_receive(asio::buffer(datagram), use_tuple);
    if (ec) {
      if (!association->upstream.is_open()) {
        co_return;
      }
      continue;  // a refusal while the node server starts again
    }
    association->last = Steady::now();
    auto [sent_error, sent] =
        co_await socket->async_send_to(asio::buffer(datagram.data(), n), association->client, use_tuple);
    (void)sent_error;
    (void)sent;
  }
}

std::shared_ptr<Association> associate(const std::shared_ptr<Relay>& relay, const std::shared_ptr<udp::socket>& socket,
                                       const udp::endpoint& client) {
  std::shared_ptr<Association>& found = relay->associations[client];
  if (!found) {
    auto association = std::make_shared<Association>(relay->loop, client);
    error_code ec;
    association->upstream.open(udp::v4(), ec);
    if (!ec) {
      association->upstream.bind(udp::endpoint(LOOPBACK, 0), ec);
    }
    if (!ec) {
      association->upstream.connect(udp::endpoint(relay->target.address(), relay->target.port()), ec);
    }
    if (ec) {
      relay->associations.erase(client);
      return nullptr;
    }
    found = association;
    asio::co_spawn(relay->loop, give_back(socket, association), asio::detached);
  }
  found->last = Steady::now();
  return found;
}

asio::awaitable<void> take_datagrams(std::shared_ptr<Relay> relay, std::shared_ptr<udp::socket> socket) {
  std::vector<unsigned char> datagram(MAX_DATAGRAM);
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(datagram), sender, use_tuple);
    if (ec) {
      if (!socket->is_open()) {
        co_return;
      }
      continue;
    }
    const std::shared_ptr<Association> association =
        relay->mode == RelayMode::Killed ? nullptr : associate(relay, socket, sender);
    if (!association) {
      continue;
    }
    auto [sent_error, sent] = co_await association->upstream.async_send(asio::buffer(datagram.data(), n), use_tuple);
    (void)sent_error;
    (void)sent;
  }
}

void forget_association(Association& association) {
  error_code ignored;
  association.upstream.close(ignored);
}

asio::awaitable<void> sweep_associations(std::shared_ptr<Relay> relay) {
  for (;;) {
    relay->sweep.expires_after(SWEEP_INTERVAL);
    auto [ec] = co_await relay->sweep.async_wait(use_tuple);
    if (ec) {
      co_return;
    }
    const auto now = Steady::now();
    std::erase_if(relay->associations, [now](const auto& entry) {
      if (now - entry.second->last < ASSOCIATION_IDLE) {
        return false;
      }
      forget_association(*entry.second);
      return true;
    });
  }
}

// A TCP port held by `relay.hold`, and with `udp_too` the UDP port of the
// same number bound.
void take_port(Relay& relay, bool udp_too) {
  for (int attempt = 0; attempt < PORT_ATTEMPTS; ++attempt) {
    relay.hold.open(tcp::v4());
    relay.hold.set_option(asio::socket_base::reuse_address(true));
    relay.hold.bind(tcp::endpoint(LOOPBACK, 0));
    relay.port = relay.hold.local_endpoint().port();
    if (!udp_too) {
      return;
    }
    auto datagrams = std::make_shared<udp::socket>(relay.loop);
    error_code ec;
    datagrams->open(udp::v4(), ec);
    if (!ec) {
      datagrams->bind(udp::endpoint(LOOPBACK, relay.port), ec);
    }
    if (!ec) {
      relay.datagrams = std::move(datagrams);
      return;
    }
    relay.hold.close();
  }
  throw std::system_error(std::make_error_code(std::errc::address_in_use), "no port free for TCP and UDP");
}

RelayState snapshot(Relay& relay) {
  std::erase_if(relay.live, [](const std::weak_ptr<Pair>& held) { return held.expired(); });
  RelayState state;
  state.mode = relay.mode;
  state.cut_bytes = relay.cut_bytes;
  state.accepted = relay.accepted;
  state.reset = relay.reset;
  for (const std::weak_ptr<Pair>& held : relay.live) {
    const std::shared_ptr<Pair> pair = held.lock();
    state.open += pair && !pair->ended ? 1 : 0;
  }
  return state;
}

RelayState apply(const std::shared_ptr<Relay>& relay, RelayMode mode, std::uint64_t cut_bytes) {
  relay->mode = mode;
  relay->cut_bytes = mode == RelayMode::Cut ? cut_bytes : 0;
  relay->flapped = 0;
  if (mode == RelayMode::Killed) {
    if (relay->listening) {
      error_code ignored;
      relay->listening->close(ignored);
      relay->listening.reset();
    }
    for (auto& [client, association] : relay->associations) {
      forget_association(*association);
    }
    relay->associations.clear();
  } else if (!relay->listening) {
    listen(relay);
  }
  for (const std::weak_ptr<Pair>& held : relay->live) {
    const std::shared_ptr<Pair> pair = held.lock();
    // A cut counts from the start of a connection: one already past it goes now.
    if (pair && (mode == RelayMode::Killed || (mode == RelayMode::Cut && pair->passed >= cut_bytes))) {
      end_pair(*relay, *pair, true);
    }
  }
  return snapshot(*relay);
}

}  // namespace

std::string_view relay_mode_name(RelayMode mode) {
  switch (mode) {
    case RelayMode::Alive:
      return "alive";
    case RelayMode::Killed:
      return "killed";
    case RelayMode::Flapping:
      return "flapping";
    case RelayMode::Cut:
      return "cut";
  }
  return "alive";
}

struct NodeRelays::State {
  explicit State(int threads) : loops(threads) {}
  testing::LoopThreads loops;
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Relay>> relays;

  [[nodiscard]] std::shared_ptr<Relay> at(std::size_t index) const {
    const std::lock_guard lock(mutex);
    return relays.at(index);
  }
};

NodeRelays::NodeRelays(int threads) : state_(std::make_shared<State>(threads)) {
  state_->loops.start();
}

NodeRelays::~NodeRelays() {
  state_->loops.halt();
  {
    const std::lock_guard lock(state_->mutex);
    state_->relays.clear();
  }
  state_->loops.destroy();  // the coroutines still waiting, and their sockets
}

std::size_t NodeRelays::add(std::uint16_t target, bool udp_too) {
  asio::io_context& loop = state_->loops.next();
  auto relay = std::make_shared<Relay>(loop);
  relay->target = tcp::endpoint(LOOPBACK, target);
  on_loop(loop, [&relay, udp_too] {
    take_port(*relay, udp_too);
    listen(relay);
    if (relay->datagrams) {
      asio::co_spawn(relay->loop, take_datagrams(relay, relay->datagrams), asio::detached);
      asio::co_spawn(relay->loop, sweep_associations(relay), asio::detached);
    }
  });
  const std::lock_guard lock(state_->mutex);
  state_->relays.push_back(std::move(relay));
  return state_->relays.size() - 1;
}

std::uint16_t NodeRelays::port(std::size_t relay) const {
  return state_->at(relay)->port;  // set once, before the relay was handed out
}

RelayState NodeRelays::set(std::size_t index, RelayMode mode, std::uint64_t cut_bytes) {
  const std::shared_ptr<Relay> relay = state_->at(index);
  return on_loop(relay->loop, [&relay, mode, cut_bytes] { return apply(relay, mode, cut_bytes); });
}

RelayState NodeRelays::state(std::size_t index) const {
  const std::shared_ptr<Relay> relay = state_->at(index);
  return on_loop(relay->loop, [&relay] { return snapshot(*relay); });
}

}  // namespace brisvane::lab
