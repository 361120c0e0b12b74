#pragma once
// The lab's own small network peers, on one event-loop thread: ports that
// accept TCP and never say anything, relays that cut a node off a few
// seconds after it first carried data (the pattern of deep packet
// inspection), and a STUN responder.
//
// Threads: the add_* calls may come from any thread; every peer lives on the
// loop's thread from then until the destructor, which stops the loop and
// closes every socket.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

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

  // Binding requests answered so far.
  [[nodiscard]] int stun_answers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brisvane::lab
