/*
 * Answers STUN requests on a loopback UDP socket from a single coroutine that receives, records
 * and replies to one datagram at a time. The constructor binds the socket and spawns that
 * coroutine before it starts the loop, so the port is known once construction ends. Setters and
 * getters meet the coroutine in State: the mutex guards the answer settings and the last datagram,
 * the counter is atomic, and the port is only read after the loop starts.
 */
#include "support/stun_responder.h"
#include "support/loop_thread.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

namespace brisvane::testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

// Errors come back as values instead of exceptions, so one failed receive or send does not end
// serve().
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t MAGIC = 0x2112A442;

}  // namespace

struct StunResponder::State {
  State() : socket(std::in_place, loop.context()) {}

  LoopThreads loop;
  // Optional so that the destructor can drop the socket before the loop's context; declared after
  // loop because it is built on that context.
  std::optional<udp::socket> socket;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  StunAnswer answer = StunAnswer::Proper;
  std::size_t bytes = 64;
  std::vector<std::uint8_t> last;
  std::atomic<int> requests{0};
};

namespace {

using State = StunResponder::State;

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

asio::awaitable<void> serve(State& state) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await state.socket->async_receive_from(asio::buffer(buffer), sender, use_tuple);
    if (ec) {
      if (!state.socket->is_open()) {
        co_return;
      }
      continue;  // e.g. an ICMP error of an earlier answer
    }
    std::vector<std::uint8_t> request(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    StunAnswer answer;
    std::size_t bytes = 0;
    {
      // Mode and length are copied under one lock so that they belong together, and the lock is
      // released before the coroutine suspends in the send.
      std::lock_guard lock(state.mutex);
      state.last = request;
      answer = state.answer;
      bytes = state.bytes;
    }
    // Raised after last is stored, so a test that sees the count grow finds that datagram or a
    // later one in last_request().
    ++state.requests;
    std::vector<std::uint8_t> reply;
    switch (answer) {
      case StunAnswer::Silent:
        continue;
      case StunAnswer::Garbage:
        reply.assign(bytes, 0xA5);
        break;
      case StunAnswer::Proper:
      case StunAnswer::Sized:
        reply = StunResponder::binding_response(
            request, sender.address().is_v4() ? sender.address().to_v4().to_uint() : 0, sender.port());
        if (answer == StunAnswer::Sized) {
          // The length field inside still says 12: a size of 19 stops one byte short of the
          // 20-byte header, 64 appends 32 zeros.
          reply.resize(bytes, 0x00);
        }
        break;
    }
    auto [send_error, sent] = co_await state.socket->async_send_to(asio::buffer(reply), sender, use_tuple);
    (void)send_error;
    (void)sent;
  }
}

}  // namespace

std::vector<std::uint8_t> StunResponder::binding_response(const std::vector<std::uint8_t>& request,
                                                          std::uint32_t address, std::uint16_t port) {
  std::vector<std::uint8_t> out;
  put16(out, 0x0101);  // Binding Success Response
  put16(out, 12);      // one attribute of 4 + 8 bytes
  put32(out, MAGIC);
  for (std::size_t i = 8; i < 20; ++i) {
    out.push_back(i < request.size() ? request[i] : 0x00);  // the request's transaction id
  }
  put16(out, 0x0020);  // XOR-MAPPED-ADDRESS
  put16(out, 8);
  out.push_back(0x00);
  out.push_back(0x01);  // IPv4
  put16(out, static_cast<std::uint16_t>(port ^ (MAGIC >> 16)));
  put32(out, address ^ MAGIC);
  return out;
}

StunResponder::StunResponder() : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.socket->open(udp::v4());
  state.socket->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  state.port = state.socket->local_endpoint().port();
  asio::co_spawn(state.loop.context(), serve(state), asio::detached);
  state.loop.start();
}

StunResponder::~StunResponder() {
  State& state = *state_;
  state.loop.halt();
  // An asio socket must not outlive its context, so it goes before loop.destroy().
  state.socket.reset();
  state.loop.destroy();
}

std::uint16_t StunResponder::port() const {
  return state_->port;
}

void StunResponder::set_answer(StunAnswer answer, std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->answer = answer;
  state_->bytes = bytes;
}

int StunResponder::requests() const {
  return state_->requests.load();
}

std::vector<std::uint8_t> StunResponder::last_request() const {
  std::lock_guard lock(state_->mutex);
  return state_->last;
}

}  // namespace brisvane::testing
