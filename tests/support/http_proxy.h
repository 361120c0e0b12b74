#pragma once
// A loopback HTTP proxy for tests, standing where the engine's local port
// stands in production: CONNECT host:port opens a tunnel, an absolute-form
// request ("GET http://host:port/path") is passed on to that host. It can
// misbehave on purpose: refuse (close at once, answer 403, or say nothing),
// wait before each answer, or cut connections after so many bytes.
//
//   testing::TestProxy proxy;
//   request.proxy = proxy.url();                 // "http://127.0.0.1:PORT"
//   proxy.set_behaviour(testing::ProxyBehaviour::Forbid);
//   EXPECT_EQ(proxy.tunnels(), 1);
//
// Threads: like TestHttpServer, it runs on threads and event loops of its
// own (one unless asked for more) from construction to destruction; the setters and counters may be used
// from any thread, and settings apply to connections accepted afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::testing {

enum class ProxyBehaviour {
  Relay,        // do the proxy's job
  CloseAtOnce,  // close each connection as soon as it is accepted
  Forbid,       // answer every request (CONNECT or not) with 403 Forbidden and close
  Silent,       // read the request and never answer
};

struct ProxyOptions {
  int threads = 1;  // event-loop threads; connections are spread over them
};

class TestProxy {
 public:
  explicit TestProxy(ProxyOptions options = {});
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string url() const;  // "http://127.0.0.1:PORT"

  void set_behaviour(ProxyBehaviour behaviour);
  // Waits this long after reading a request before acting on it.
  void set_delay(std::chrono::milliseconds delay);
  // Passes at most this many bytes from the far side back to the client on
  // each connection (the CONNECT answer not counted), then cuts both sides.
  void set_break_after(std::optional<std::size_t> bytes);

  [[nodiscard]] int connections() const;       // connections accepted
  [[nodiscard]] int peak_connections() const;  // most open at once
  [[nodiscard]] int tunnels() const;           // CONNECT requests read
  [[nodiscard]] int forwarded() const;         // absolute-form requests read
  // The target of every request read, in order: "host:port" for CONNECT,
  // the absolute URL otherwise.
  [[nodiscard]] std::vector<std::string> targets() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brisvane::testing
