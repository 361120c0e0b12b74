#pragma once
// What a failed request is called: the phase it failed in and the error the
// socket, resolver, TLS layer or HTTP parser reported, turned into a failure
// kind and a Russian message that names the host (or the proxy). The kinds
// are stable: node checks and fetch reports group by them.

#include "core/failure.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace brisvane::net {

// Where a request was when it failed.
enum class Phase {
  Wait,         // for a connection permit
  Resolve,      // the host's (or the proxy's) name
  Connect,      // TCP to the host or the proxy
  ProxyTunnel,  // CONNECT through the proxy
  Handshake,    // TLS
  Exchange,     // writing the request, reading the answer
};

// Why a request was stopped from outside, if it was.
enum class AbortReason {
  None,
  Timeout,    // its own time limit ran out
  Closed,     // its client was closed
  Cancelled,  // the awaiting coroutine was cancelled: not a failure at all
};

struct RequestScene {
  std::string host;                     // of the URL
  std::string host_port;                // of the URL
  std::optional<std::string> proxy;     // the proxy's host:port, if any
  std::optional<std::string> proxy_host;
  double timeout_s = 0;                 // for the message of a timeout
  std::size_t max_body_bytes = 0;       // for the message of a body too large
};

// The failure of `phase` with `error`. An abort wins over whatever the
// interrupted operation reported. Not for AbortReason::Cancelled.
[[nodiscard]] Failure request_failure(const RequestScene& scene, AbortReason aborted, Phase phase,
                                      const boost::system::error_code& error);

// The peer closed or reset the connection (or the TLS layer saw it cut).
[[nodiscard]] bool is_disconnect(const boost::system::error_code& error);

// "20" for 20 seconds, "0.3" for 0.3.
[[nodiscard]] std::string seconds_text(double seconds);

}  // namespace brisvane::net
