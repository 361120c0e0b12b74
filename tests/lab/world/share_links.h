#pragma once
// Share links of planned nodes, written the ways public lists write them
// (vmess JSON in base64 with the port as text or number, SIP002 and the
// older whole-base64 shadowsocks form, trojan links with and without an
// explicit "security"), so that the reader meets its usual variety.

#include "mix.h"

#include <string>

namespace brisvane::lab {

// The link of `node` pointing at `port` on its host.
[[nodiscard]] std::string share_link(const PlannedNode& node, int port);

}  // namespace brisvane::lab
