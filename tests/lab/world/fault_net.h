#pragma once
// The lab's own small network peers, on one event-loop thread: ports that
// accept TCP and never say anything, relays that cut a node off a few
// seconds after it first carried data (the pattern of deep packet
// inspection), a STUN responder, and HTTP peers that flood whoever asks.
//
// Threads: the add_* calls may come from any thread; every peer lives on the
// loop's thread from then until the destructor, which stops the loop and
// closes every socket.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace brisvane::lab {

class FaultNet {
 public:
  FaultNet();
  ~FaultNet();
  FaultNet(const FaultNet&) = delete;
  FaultNet& operator=(const FaultNet&) = delete;

  // A port on 127.0.0.1 that accepts every connection, reads and drops
  // what comes, and never writes.
  std::uint16_t add_silent();
  // A port on 127.0.0.1 that passes each connection on to 127.0.0.1:target
  // until `cut_after` has passed since the first byte any client sent
  // through it; then every open connection is reset and every later one is
  // reset at once. A bare connect that sends nothing starts no clock, so a
  // reachability probe does not spend the node's time.
  std::uint16_t add_cutting_relay(std::uint16_t target, std::chrono::milliseconds cut_after);
  // A UDP port on 127.0.0.1 answering STUN Binding Requests (RFC 5389) with
  // a Binding Success Response carrying the sender's XOR-MAPPED-ADDRESS.
  std::uint16_t add_stun();
  // A port on 127.0.0.1 that answers the first bytes of every connection,
  // whatever they ask, with "200 OK" and a body of `length` bytes (with its
  // Content-Length), or, without a length, with chunks that never end. Each
  // connection carries one answer. The UDP port of the same number, when it
  // is free, takes datagrams and never answers them. The body is sent from
  // one shared piece, so that the peer itself keeps nothing per request.
  std::uint16_t add_flood(std::optional<std::size_t> length);

  // Binding requests answered so far.
  [[nodiscard]] int stun_answers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brisvane::lab
