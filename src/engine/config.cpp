#include "engine/config.h"

#include "core/ip_literal.h"
#include "core/paths.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brisvane::engine {

namespace {

// Index 0 gives "n0". Group members, node outbounds and batch rules all take their names from
// here, which keeps the references matching.
std::string node_tag(std::size_t index) {
  return "n" + std::to_string(index);
}

Json log_block(const LogFile& log_file) {
  Json log = Json::object();
  if (!log_file) {
    log["disabled"] = true;
    return log;
  }
  log["level"] = "warn";
  log["output"] = paths::to_utf8(*log_file);
  log["timestamp"] = true;
  return log;
}

// Bound to loopback, so other machines cannot connect to the port.
Json mixed_inbound(std::string_view tag, int port) {
  Json inbound = Json::object();
  inbound["type"] = "mixed";
  inbound["tag"] = tag;
  inbound["listen"] = "127.0.0.1";
  inbound["listen_port"] = port;
  return inbound;
}

// Shared by tun_config and blocking_config, so both describe the same adapter.
Json tun_inbound() {
  Json inbound = Json::object();
  inbound["type"] = "tun";
  inbound["tag"] = TAG_TUN_IN;
  inbound["address"] = Json::array({TUN_ADDRESS, TUN_ADDRESS6});
  inbound["mtu"] = TUN_MTU;
  inbound["auto_route"] = true;
  inbound["strict_route"] = true;
  inbound["stack"] = "mixed";
  return inbound;
}

Json direct_outbound() {
  Json outbound = Json::object();
  outbound["type"] = "direct";
  outbound["tag"] = TAG_DIRECT;
  return outbound;
}

// The urltest group, the nodes in order, then the direct outbound.
Json pool_outbounds(const Environment& env, std::span<const Node> nodes, std::string_view interval) {
  // Members and outbounds are numbered by the same index, so "n2" in the group is the outbound
  // made from nodes[2].
  Json members = Json::array();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    members.push_back(node_tag(i));
  }
  Json group = Json::object();
  group["type"] = "urltest";
  group["tag"] = TAG_AUTO;
  group["outbounds"] = std::move(members);
  group["url"] = env.health_url;
  group["interval"] = interval;
  group["tolerance"] = URLTEST_TOLERANCE_MS;

  Json outbounds = Json::array();
  outbounds.push_back(std::move(group));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    outbounds.push_back(nodes[i].tagged(node_tag(i)));
  }
  outbounds.push_back(direct_outbound());
  return outbounds;
}

// Builds a one-condition rule: "ip_is_private", true, "outbound" and "direct" give
// {"ip_is_private": true, "outbound": "direct"}. The action key varies because DNS rules name a
// "server" and route rules an "outbound" or an "action".
Json rule(std::string_view key, Json value, std::string_view action_key, std::string_view action) {
  Json object = Json::object();
  object[key] = std::move(value);
  object[action_key] = action;
  return object;
}

// The nodes' servers split into IP prefixes ("/32" or "/128" on the text as
// written) and domain names, each without duplicates and sorted by
// character code (byte order of UTF-8 is code-point order).
struct ServerAddresses {
  std::set<std::string> ips;
  std::set<std::string> domains;
};

ServerAddresses server_addresses(std::span<const Node> nodes) {
  ServerAddresses addresses;
  for (const Node& node : nodes) {
    if (ip_literal::is_ipv4_address(node.server)) {
      addresses.ips.insert(node.server + "/32");
    } else if (ip_literal::is_ipv6_address(node.server)) {
      addresses.ips.insert(node.server + "/128");
    } else {
      addresses.domains.insert(node.server);
    }
  }
  return addresses;
}

// The server is given as an IP address, so reaching it needs no name lookup. Its detour has the
// same value as TAG_AUTO, which sends queries through the pool.
Json remote_dns() {
  Json server = Json::object();
  server["type"] = REMOTE_DNS.type;
  server["tag"] = REMOTE_DNS.tag;
  server["server"] = REMOTE_DNS.server;
  server["detour"] = REMOTE_DNS.detour;
  return server;
}

// Resolves the nodes' own names. The pool cannot serve for that, since a node given by name must
// be resolved before it can be reached.
Json local_dns() {
  Json server = Json::object();
  server["type"] = "udp";
  server["tag"] = TAG_LOCAL_DNS;
  server["server"] = "8.8.8.8";
  return server;
}

Json as_list(const std::set<std::string>& values) {
  return Json(std::vector<std::string>(values.begin(), values.end()));
}

// The endpoint goes last; the final outbound and the remote DNS server's
// detour become the endpoint, whose own detour is the pool.
void add_second_hop(Json& config, const Json& endpoint) {
  // The endpoint must have a "tag": at() throws without one.
  const Json& tag = endpoint.at("tag");
  config["endpoints"] = Json::array({endpoint});
  config["route"]["final"] = tag;
  // Only tun_config writes a "dns" section, so in proxy mode just the final outbound changes. The
  // local DNS server keeps its settings.
  if (auto dns = config.find("dns"); dns != config.end()) {
    for (Json& server : (*dns)["servers"]) {
      if (server.value("tag", "") == REMOTE_DNS.tag) {
        server["detour"] = tag;
      }
    }
  }
}

}  // namespace

Json batch_test_config(std::span<const Node> nodes, std::span<const int> ports) {
  Json inbounds = Json::array();
  Json rules = Json::array();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string inbound_tag = "in" + std::to_string(i);
    inbounds.push_back(mixed_inbound(inbound_tag, ports[i]));
    // Ties each port to one node: with ports 20001 and 20002, traffic to 20002 enters at "in1" and
    // leaves through "n1". More ports than nodes would produce rules that name absent outbounds.
    rules.push_back(rule("inbound", Json::array({inbound_tag}), "outbound", node_tag(i)));
  }
  Json outbounds = Json::array();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    outbounds.push_back(nodes[i].tagged(node_tag(i)));
  }
  // Added last so that it does not shift the nodes' positions in the list.
  outbounds.push_back(direct_outbound());

  Json config = Json::object();
  config["log"] = log_block(std::nullopt);
  config["inbounds"] = std::move(inbounds);
  config["outbounds"] = std::move(outbounds);
  config["route"]["rules"] = std::move(rules);
  return config;
}

Json proxy_config(const Environment& env, std::span<const Node> nodes, int port, const LogFile& log_file,
                  std::string_view interval) {
  Json config = Json::object();
  config["log"] = log_block(log_file);
  config["inbounds"] = Json::array({mixed_inbound(TAG_IN, port)});
  config["outbounds"] = pool_outbounds(env, nodes, interval);
  config["route"]["final"] = TAG_AUTO;
  return config;
}

Json tun_config(const Environment& env, std::span<const Node> nodes, int port, const LogFile& log_file,
                std::string_view interval) {
  // Computed once and used for both the DNS rule and the route rules, so a name resolved by the
  // local server is also routed direct.
  const ServerAddresses addresses = server_addresses(nodes);

  Json dns = Json::object();
  dns["servers"] = Json::array({remote_dns(), local_dns()});
  dns["rules"] = Json::array();
  // With no named nodes the rule is left out, so that no rule carries an empty list; "rules"
  // itself stays as an empty array.
  if (!addresses.domains.empty()) {
    dns["rules"].push_back(rule("domain", as_list(addresses.domains), "server", TAG_LOCAL_DNS));
  }
  dns["final"] = REMOTE_DNS.tag;
  dns["strategy"] = "prefer_ipv4";

  // The servers' own addresses and names go direct: through the tunnel, the
  // connection to a server would enter the tunnel again and loop.
  Json rules = Json::array();
  // Sniffing comes first because the next rule matches on the protocol that it detects.
  Json sniff = Json::object();
  sniff["action"] = "sniff";
  rules.push_back(std::move(sniff));
  // Placed before the private-address rule, so a query to a resolver on the local network, such as
  // a home router, is also taken over by the engine's DNS.
  rules.push_back(rule("protocol", "dns", "action", "hijack-dns"));
  rules.push_back(rule("ip_is_private", true, "outbound", TAG_DIRECT));
  if (!addresses.ips.empty()) {
    rules.push_back(rule("ip_cidr", as_list(addresses.ips), "outbound", TAG_DIRECT));
  }
  if (!addresses.domains.empty()) {
    rules.push_back(rule("domain", as_list(addresses.domains), "outbound", TAG_DIRECT));
  }
  Json route = Json::object();
  // Resolver for names the engine has to look up for its own connections, such as a node's server
  // name.
  route["default_domain_resolver"]["server"] = TAG_LOCAL_DNS;
  route["rules"] = std::move(rules);
  route["final"] = TAG_AUTO;
  route["auto_detect_interface"] = true;

  Json config = Json::object();
  config["log"] = log_block(log_file);
  config["dns"] = std::move(dns);
  // The mixed port stays in TUN mode: the exit checks and probes go through it.
  config["inbounds"] = Json::array({tun_inbound(), mixed_inbound(TAG_IN, port)});
  config["outbounds"] = pool_outbounds(env, nodes, interval);
  config["route"] = std::move(route);
  return config;
}

// Needs no nodes: the only outbound is the direct one, which the private-address rule uses in TUN
// mode.
Json blocking_config(int port, std::string_view mode, const LogFile& log_file) {
  const bool tun = mode == MODE_TUN;
  Json inbounds = Json::array();
  Json rules = Json::array();
  if (tun) {
    inbounds.push_back(tun_inbound());
    // DNS first, so that it is refused even toward private addresses.
    rules.push_back(rule("port", Json(DNS_PORTS), "action", "reject"));
    // Has to stand before the reject rule below, which would otherwise refuse local network
    // traffic as well.
    rules.push_back(rule("ip_is_private", true, "outbound", TAG_DIRECT));
    rules.push_back(rule("inbound", Json::array({TAG_TUN_IN, TAG_IN}), "action", "reject"));
  } else {
    // Local addresses never reach the port: the system proxy bypasses them.
    rules.push_back(rule("inbound", Json::array({TAG_IN}), "action", "reject"));
  }
  inbounds.push_back(mixed_inbound(TAG_IN, port));

  Json config = Json::object();
  config["log"] = log_block(log_file);
  config["inbounds"] = std::move(inbounds);
  config["outbounds"] = Json::array({direct_outbound()});
  config["route"]["rules"] = std::move(rules);
  // Interface detection is on only in TUN mode, as in tun_config; proxy_config does not set it.
  config["route"]["auto_detect_interface"] = tun;
  return config;
}

Json connect_config(const Environment& env, std::span<const Node> nodes, int port, const ConnectOptions& options) {
  Json config = options.mode == MODE_TUN ? tun_config(env, nodes, port, options.log_file, options.interval)
                                         : proxy_config(env, nodes, port, options.log_file, options.interval);
  // Applied after the base configuration is complete, because it overwrites the final outbound and
  // the remote DNS detour set there.
  if (options.second_hop && !options.second_hop->empty()) {
    add_second_hop(config, *options.second_hop);
  }
  return config;
}

}  // namespace brisvane::engine
