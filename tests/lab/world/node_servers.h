#pragma once
// The server side of the lab's nodes: v2ray configurations carrying many
// node inbounds each, every node leaving through a freedom outbound of its
// own bound to its exit address (sendThrough), with the node's blocks as
// routing rules on its inbound tag into a blackhole; a hostile node's
// freedom outbound sends every connection and datagram to a flooding peer.

#include "core/json.h"
#include "mix.h"
#include "support/test_ca.h"

#include <span>
#include <vector>

namespace brisvane::lab {

// Whether a node has an inbound of its own: every node whose fault still
// lets a server answer, and the REALITY and gRPC nodes, whose servers speak
// plain VLESS over TCP (an engine that wrongly carried them as that would
// make them work, which a test sees).
[[nodiscard]] bool has_inbound(const PlannedNode& node);

struct NodeIdentities {
  testing::ServerIdentity verified;  // the lab CA's, for NODE_SERVER_NAME
  testing::ServerIdentity insecure;  // from a CA nobody trusts
};

// The destinations a node's blocks send into the blackhole.
struct BlockedPorts {
  int ports_check = 0;           // the second connectivity-check port
  std::vector<int> local_sites;  // the domestic sites
};

// Where the hostile nodes send everything they carry.
struct FloodPorts {
  int large = 0;    // a peer answering with HOSTILE_BODY_BYTES
  int endless = 0;  // a peer answering with a body without end
};

struct Inbound {
  const PlannedNode* node = nullptr;
  int port = 0;
};

// One v2ray process's configuration for these inbounds. `log_level` is
// v2ray's ("none", "warning", ...).
[[nodiscard]] Json server_config(std::span<const Inbound> inbounds, const BlockedPorts& blocked,
                                 const FloodPorts& floods, const NodeIdentities& identities,
                                 const std::string& log_level);

}  // namespace brisvane::lab
