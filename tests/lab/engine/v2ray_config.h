#pragma once
// The v2ray 4.34 client configuration that carries the node outbounds: one
// socks inbound (with UDP) per node on 127.0.0.1, routed by its tag to that
// node's outbound.

#include "config_decode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::lab {

// The v2ray outbound for an engine outbound, or nullopt with the reason when
// v2ray 4.34 cannot speak it (REALITY, gRPC, hysteria2, sing-box multiplex,
// ciphers it lacks, ...). Such an outbound carries no traffic.
[[nodiscard]] std::optional<Json> v2ray_outbound(const Json& outbound, std::string& reason);

struct CarriedOutbound {
  std::string tag;
  Json v2ray;          // from v2ray_outbound
  std::uint16_t port;  // its socks inbound
};

[[nodiscard]] Json v2ray_config(const std::vector<CarriedOutbound>& carried);

}  // namespace brisvane::lab
