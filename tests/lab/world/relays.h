#pragma once
// Relays in front of the world's controllable nodes: each listens on a
// 127.0.0.1 port of its own (the one the link names) and passes TCP, and
// for a shadowsocks node UDP of the same port number, on to the node's
// v2ray inbound, until it is told otherwise:
//
// - killed: the port refuses connections (nothing listens; a socket bound
//   beside it keeps the port ours), every connection it carries is reset
//   and datagrams are dropped;
// - flapping: of the connections accepted from then on, every second one
//   (the 2nd, 4th, ...) is reset at the first byte its client sends (a
//   bare connect stays open until its client ends it), the others carried;
// - cut: every connection is reset once it has carried `cut_bytes` bytes,
//   both directions together, counted from its start (and once those have
//   reached the peer, up to 2 s);
// - alive: carried as before.
//
// Flapping and cutting act on TCP only; datagrams pass in every mode but
// killed.
//
// Threads: a scan passes all its traffic through these relays, so they run
// on loops of their own, each relay on one of them. add() is called from one
// thread; the other members from any thread, each waiting for the relay's
// loop; the destructor stops the loops and closes every socket.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace brisvane::lab {

enum class RelayMode { Alive, Killed, Flapping, Cut };

// "alive", "killed", "flapping", "cut".
[[nodiscard]] std::string_view relay_mode_name(RelayMode mode);

struct RelayState {
  RelayMode mode = RelayMode::Alive;
  std::uint64_t cut_bytes = 0;  // RelayMode::Cut
  std::uint64_t accepted = 0;   // connections accepted since the relay started
  std::uint64_t reset = 0;      // of those, the ones it reset (kill, flap, cut)
  std::uint64_t open = 0;       // connections it carries now
};

class NodeRelays {
 public:
  explicit NodeRelays(int threads);
  ~NodeRelays();
  NodeRelays(const NodeRelays&) = delete;
  NodeRelays& operator=(const NodeRelays&) = delete;

  // A relay to 127.0.0.1:target, alive; with `udp_too` it relays UDP on the
  // same port number as well. Returns its number for the calls below.
  // Throws std::system_error when no port is free.
  std::size_t add(std::uint16_t target, bool udp_too);
  [[nodiscard]] std::uint16_t port(std::size_t relay) const;

  // Puts the relay into `mode` (cut_bytes for RelayMode::Cut) and returns
  // its state afterwards. Flapping counts connections afresh each time it is set.
  RelayState set(std::size_t relay, RelayMode mode, std::uint64_t cut_bytes = 0);
  [[nodiscard]] RelayState state(std::size_t relay) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brisvane::lab
