/*
 * Builds the JSON configuration of a v2ray process that plays the server side for many lab nodes
 * at once. server_config walks the inbounds once and gives each node an inbound, a freedom
 * outbound and a route between them, all tied together by tags made from the node's id. The
 * helpers above it shape the protocol, transport and TLS parts of one inbound. Faults appear
 * either as blackhole rules placed ahead of the routes or as a redirect on the node's outbound.
 * has_inbound answers separately which nodes a server stands behind, and server_config does not
 * ask it.
 */
#include "node_servers.h"

#include <sstream>
#include <string>

namespace brisvane::lab {

namespace {

// Splits PEM text into an array with one string per line, the form v2ray takes for certificates
// written inside its configuration. Blank lines are dropped, and empty text gives an empty array.
Json pem_lines(const std::string& pem) {
  Json lines = Json::array();
  std::istringstream in(pem);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string tag_of(const PlannedNode& node) {
  return "node-" + std::to_string(node.id);
}

// The last return serves whatever protocol is not named above it, so a new protocol needs its own
// branch or it silently gets settings with a method and a password.
Json inbound_settings(const PlannedNode& node) {
  const std::string_view protocol = protocol_of(node.kind);
  if (protocol == "vmess") {
    return Json{{"clients", Json::array({Json{{"id", node.secret}, {"alterId", 0}}})}};
  }
  if (protocol == "vless") {
    return Json{{"clients", Json::array({Json{{"id", node.secret}}})}, {"decryption", "none"}};
  }
  if (protocol == "trojan") {
    return Json{{"clients", Json::array({Json{{"password", node.secret}}})}};
  }
  return Json{{"method", node.method}, {"password", node.secret}, {"network", "tcp,udp"}};
}

// Any transport other than "ws" becomes plain TCP here, and TLS is added only for a carried kind.
// That is how a node of a kind that is not carried ends up on a server without TLS.
Json stream_settings(const PlannedNode& node, const NodeIdentities& identities) {
  Json stream = Json::object();
  const bool ws = transport_of(node.kind) == "ws";
  stream["network"] = ws ? "ws" : "tcp";
  if (ws) {
    stream["wsSettings"] = Json{{"path", node.path}};
  }
  const std::string_view tls = tls_of(node.kind);
  if (carried(node.kind) && (tls == "verified" || tls == "insecure")) {
    const testing::ServerIdentity& identity = tls == "verified" ? identities.verified : identities.insecure;
    Json settings = Json::object();
    // WebSocket rides HTTP/1.1 only.
    if (ws) {
      settings["alpn"] = Json::array({"http/1.1"});
    }
    settings["certificates"] = Json::array(
        {Json{{"certificate", pem_lines(identity.certificate_pem)}, {"key", pem_lines(identity.private_key_pem)}}});
    stream["security"] = "tls";
    stream["tlsSettings"] = std::move(settings);
  }
  return stream;
}

// Joins ports the way a v2ray routing rule lists them: {8001, 8002} gives "8001,8002", and an
// empty list gives "".
std::string join_ports(const std::vector<int>& ports) {
  std::string out;
  for (const int port : ports) {
    out += (out.empty() ? "" : ",") + std::to_string(port);
  }
  return out;
}

}  // namespace

bool has_inbound(const PlannedNode& node) {
  switch (node.fault) {
    case Fault::None:
    case Fault::BlocksPorts:
    case Fault::BlocksUdp:
    case Fault::BlocksLocal:
    case Fault::DpiCut:
    case Fault::BadCredentials:
    case Fault::HostileLarge:
    case Fault::HostileEndless:
      return true;
    // Of the unsupported kinds only Hysteria2 goes without a server.
    case Fault::Unsupported:
      return node.kind != Kind::Hysteria2;
    default:
      return false;
  }
}

Json server_config(std::span<const Inbound> inbounds, const BlockedPorts& blocked, const FloodPorts& floods,
                   const NodeIdentities& identities, const std::string& log_level) {
  Json inbound_list = Json::array();
  Json outbounds = Json::array();
  Json blocks = Json::array();
  Json routes = Json::array();
  for (const Inbound& inbound : inbounds) {
    // The pointer is followed unchecked, so each Inbound must have its node set, and the node must
    // live through this call.
    const PlannedNode& node = *inbound.node;
    const std::string tag = tag_of(node);
    Json entry = Json::object();
    entry["tag"] = tag;
    entry["listen"] = "127.0.0.1";
    entry["port"] = inbound.port;
    entry["protocol"] = carried(node.kind) ? std::string(protocol_of(node.kind)) : "vless";
    entry["settings"] = inbound_settings(node);
    entry["streamSettings"] = stream_settings(node, identities);
    inbound_list.push_back(std::move(entry));

    Json freedom = Json{{"domainStrategy", "AsIs"}};
    // The redirect replaces whatever destination the client asked for, so every connection of a
    // hostile node lands on the flooding peer.
    if (node.fault == Fault::HostileLarge || node.fault == Fault::HostileEndless) {
      const int flood = node.fault == Fault::HostileLarge ? floods.large : floods.endless;
      freedom["redirect"] = "127.0.0.1:" + std::to_string(flood);
    }
    outbounds.push_back(Json{{"tag", "exit-" + std::to_string(node.id)},
                             {"protocol", "freedom"},
                             {"sendThrough", node.exit_address},
                             {"settings", std::move(freedom)}});
    // Each rule matches on this node's inbound tag alone, which keeps one node's block from
    // touching the others in the same process.
    const Json on_tag = Json::array({tag});
    if (node.fault == Fault::BlocksPorts) {
      blocks.push_back(Json{{"type", "field"},
                            {"inboundTag", on_tag},
                            {"port", std::to_string(blocked.ports_check)},
                            {"outboundTag", "blocked"}});
    } else if (node.fault == Fault::BlocksUdp) {
      blocks.push_back(Json{{"type", "field"}, {"inboundTag", on_tag}, {"network", "udp"}, {"outboundTag", "blocked"}});
    } else if (node.fault == Fault::BlocksLocal) {
      blocks.push_back(Json{{"type", "field"},
                            {"inboundTag", on_tag},
                            {"port", join_ports(blocked.local_sites)},
                            {"outboundTag", "blocked"}});
    }
    // Without this route v2ray would send the node's traffic to the first outbound in the list,
    // and it would leave from another node's exit address.
    routes.push_back(
        Json{{"type", "field"}, {"inboundTag", on_tag}, {"outboundTag", "exit-" + std::to_string(node.id)}});
  }
  outbounds.push_back(Json{{"tag", "blocked"}, {"protocol", "blackhole"}});
  // Blocks come first: the first matching rule wins.
  Json rules = std::move(blocks);
  for (Json& rule : routes) {
    rules.push_back(std::move(rule));
  }
  Json config = Json::object();
  config["log"] = Json{{"access", "none"}, {"loglevel", log_level}};
  config["inbounds"] = std::move(inbound_list);
  config["outbounds"] = std::move(outbounds);
  config["routing"] = Json{{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}};
  return config;
}

}  // namespace brisvane::lab
