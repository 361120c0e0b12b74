#pragma once
// A loopback STUN server for tests, on UDP 127.0.0.1 and a port the system
// picks: a Binding Request gets a Binding Success Response (32 bytes: the
// header with the request's transaction id and an XOR-MAPPED-ADDRESS of the
// sender), or, on purpose, an answer of another length, garbage, or nothing.
//
//   testing::StunResponder stun;
//   env.stun_host = "127.0.0.1"; env.stun_port = stun.port();
//   stun.set_answer(testing::StunAnswer::Sized, 19);
//
// Threads: it runs on a thread and event loop of its own from construction
// to destruction; setters and counters may be used from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brisvane::testing {

enum class StunAnswer {
  Proper,   // the 32-byte Binding Success Response
  Sized,    // the proper answer cut (or padded with zeros) to `bytes`
  Garbage,  // `bytes` bytes that are no STUN message at all
  Silent,   // nothing
};

class StunResponder {
 public:
  StunResponder();
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  [[nodiscard]] std::uint16_t port() const;

  // `bytes` matters for Sized and Garbage.
  void set_answer(StunAnswer answer, std::size_t bytes = 64);

  [[nodiscard]] int requests() const;  // datagrams received
  [[nodiscard]] std::vector<std::uint8_t> last_request() const;

  // The proper answer to `request` from `address`:`port` (IPv4, host order).
  [[nodiscard]] static std::vector<std::uint8_t> binding_response(const std::vector<std::uint8_t>& request,
                                                                  std::uint32_t address, std::uint16_t port);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brisvane::testing
