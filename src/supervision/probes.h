#pragma once
// Probes of the running connection, always through its local proxy
// (http://127.0.0.1:{port}, the engine's mixed inbound), never directly:
// the connectivity check and the trace page of the environment. Every
// failure (refused, timed out, an error status, a broken or endless answer)
// is an answer, false or empty, within the probe's time limit.
//
// Threads: HttpProbe only reads its environment; any number of threads may
// probe through one at once.

#include "core/endpoints.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

namespace brisvane::supervision {

using Seconds = std::chrono::duration<double>;

inline constexpr Seconds ALIVE_TIMEOUT{8.0};
inline constexpr Seconds EXIT_TIMEOUT{10.0};
// A probe reads no more than this of an answer; a longer one is a failure
// (a connectivity check has no body, a trace page a few hundred bytes).
inline constexpr std::size_t PROBE_MAX_BODY = std::size_t{64} * 1024;

class Probe {
 public:
  virtual ~Probe() = default;
  // One GET of the connectivity check through the proxy, redirects
  // followed: true exactly when the final status is 200 or 204.
  virtual bool proxy_alive(std::uint16_t port, Seconds timeout, const std::stop_token& stop) = 0;
  // The address after "ip=" on the first line of the trace page that
  // begins with it (bad UTF-8 replaced), or "" on any failure.
  virtual std::string exit_ip(std::uint16_t port, Seconds timeout, const std::stop_token& stop) = 0;
};

// The probes over the project's HTTP client; the trace page's certificate
// is verified against the environment's trust.
class HttpProbe final : public Probe {
 public:
  // `env` must outlive the probe.
  explicit HttpProbe(const Environment& env) : env_(env) {}
  bool proxy_alive(std::uint16_t port, Seconds timeout, const std::stop_token& stop) override;
  std::string exit_ip(std::uint16_t port, Seconds timeout, const std::stop_token& stop) override;

 private:
  const Environment& env_;
};

// The text after "ip=" of the first line that begins with it, or "".
[[nodiscard]] std::string trace_ip(std::string_view body);

}  // namespace brisvane::supervision
