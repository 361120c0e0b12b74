/*
 * Assembles whole engine configurations as JSON values from a list of node outbounds. The parts
 * refer to each other by tag: node i becomes "n" plus i, and pool members, rules and the final
 * route use these names, so a tag changed in one place breaks the reference in another. Small
 * helpers supply the log, inbound and pool blocks, the configuration functions put them together,
 * and with_second_hop then rewrites a finished proxy or TUN configuration. Arguments are copied or
 * read, never changed, so one node list can serve several shapes.
 */
#include "config_shapes.h"

namespace brisvane::lab::testing {
namespace {

// An empty path, the default in the header, switches logging off instead of naming an output.
Json log_block(const std::string& log_file) {
  if (log_file.empty()) {
    return {{"disabled", true}};
  }
  return {{"level", "warn"}, {"output", log_file}, {"timestamp", true}};
}

// Two nodes give the order auto, n0, n1, direct. The member names are built here and the tags in
// tagged, so both must keep the same scheme.
Json pool_outbounds(const std::vector<Json>& nodes, const std::string& health_url) {
  Json members = Json::array();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    members.push_back("n" + std::to_string(i));
  }
  // The explicit array call matters: bare braces around pairs of a string and a value would turn
  // into an object, not a list holding one.
  Json out = Json::array({{{"type", "urltest"},
                           {"tag", "auto"},
                           {"outbounds", members},
                           {"url", health_url},
                           {"interval", "3m"},
                           {"tolerance", 50}}});
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    out.push_back(tagged(nodes[i], i));
  }
  out.push_back({{"type", "direct"}, {"tag", "direct"}});
  return out;
}

// The tag is named again in the rules of blocking_config.
Json tun_inbound() {
  return {{"type", "tun"},   {"tag", "tun-in"},    {"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
          {"mtu", 9000},     {"auto_route", true}, {"strict_route", true},
          {"stack", "mixed"}};
}

// Listens on loopback only. The tag "in" is also what the blocking rules match.
Json mixed(std::uint16_t port) {
  return {{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

}  // namespace

// The nodes carry no tag yet. Their order matters to tests that pick a kind by index, and their
// servers cover IPv4, IPv6 and host names, so tun_config takes each of its branches. In these
// initializers a braced single string, such as the host of the last node, becomes an array of one.
std::vector<Json> parsed_node_outbounds() {
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  return {
      {{"type", "vless"},
       {"server", "203.0.113.10"},
       {"server_port", 443},
       {"uuid", uuid},
       {"flow", "xtls-rprx-vision"},
       {"tls",
        {{"enabled", true},
         {"server_name", "www.example.com"},
         {"insecure", false},
         {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
         {"reality",
          {{"enabled", true},
           {"public_key", "18wZj_2_ZYf6XvWYOizQSTMTCq9bU_3eao3LGXRQL_g"},
           {"short_id", "6ba85179"}}}}}},
      {{"type", "vmess"},
       {"server", "v.example.org"},
       {"server_port", 8443},
       {"uuid", uuid},
       {"security", "auto"},
       {"alter_id", 0},
       {"tls",
        {{"enabled", true}, {"server_name", "v.example.org"}, {"insecure", false}, {"alpn", {"h2", "http/1.1"}}}},
       {"transport",
        {{"type", "ws"},
         {"path", "/ray"},
         {"headers", {{"Host", "v.example.org"}}},
         {"max_early_data", 2048},
         {"early_data_header_name", "Sec-WebSocket-Protocol"}}}},
      {{"type", "trojan"},
       {"server", "3fff::5"},
       {"server_port", 443},
       {"password", "user:pa ss"},
       {"tls", {{"enabled", true}, {"server_name", "3fff::5"}, {"insecure", true}}},
       {"transport", {{"type", "grpc"}, {"service_name", "tunnel"}}}},
      {{"type", "shadowsocks"},
       {"server", "198.51.100.7"},
       {"server_port", 8388},
       {"method", "chacha20-ietf-poly1305"},
       {"password", "secret"}},
      {{"type", "shadowsocks"},
       {"server", "198.51.100.8"},
       {"server_port", 8389},
       {"method", "2022-blake3-aes-256-gcm"},
       {"password", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}},
      {{"type", "hysteria2"},
       {"server", "h.example.net"},
       {"server_port", 443},
       {"password", "pw"},
       {"tls", {{"enabled", true}, {"server_name", "h.example.net"}, {"insecure", false}}},
       {"obfs", {{"type", "salamander"}, {"password", "ob"}}}},
      {{"type", "vless"},
       {"server", "u.example.net"},
       {"server_port", 80},
       {"uuid", "not-a-uuid"},
       {"transport", {{"type", "httpupgrade"}, {"host", "u.example.net"}, {"path", "/up"}}}},
      {{"type", "vless"},
       {"server", "203.0.113.12"},
       {"server_port", 443},
       {"uuid", uuid},
       {"tls", {{"enabled", true}, {"server_name", "h2.example"}, {"insecure", false}}},
       {"transport", {{"type", "http"}, {"host", {"h2.example"}}, {"path", "/"}}}},
  };
}

// Works on its own copy and overwrites a tag that is already there.
Json tagged(Json outbound, std::size_t i) {
  outbound["tag"] = "n" + std::to_string(i);
  return outbound;
}

// Gives each node its own port: what enters in3 leaves through n3. ports must be at least as long
// as nodes, since it is indexed without a check; extra ports are ignored.
Json batch_config(const std::vector<Json>& nodes, const std::vector<std::uint16_t>& ports) {
  Json inbounds = Json::array();
  Json outbounds = Json::array();
  Json rules = Json::array();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    inbounds.push_back(
        {{"type", "mixed"}, {"tag", "in" + std::to_string(i)}, {"listen", "127.0.0.1"}, {"listen_port", ports[i]}});
    // Nodes go in before direct, so the index of an outbound in an error message is also the index
    // of the node.
    outbounds.push_back(tagged(nodes[i], i));
    rules.push_back({{"inbound", {"in" + std::to_string(i)}}, {"outbound", "n" + std::to_string(i)}});
  }
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return {
      {"log", {{"disabled", true}}}, {"inbounds", inbounds}, {"outbounds", outbounds}, {"route", {{"rules", rules}}}};
}

Json proxy_config(const std::vector<Json>& nodes, std::uint16_t port, const std::string& health_url,
                  const std::string& log_file) {
  return {{"log", log_block(log_file)},
          {"inbounds", Json::array({mixed(port)})},
          {"outbounds", pool_outbounds(nodes, health_url)},
          {"route", {{"final", "auto"}}}};
}

// Routes the addresses of the nodes past the tunnel. Without these rules the engine's own
// connections to a node could be sent back into the tunnel they are meant to carry.
Json tun_config(const std::vector<Json>& nodes, std::uint16_t port, const std::string& health_url,
                const std::string& log_file) {
  Json ips = Json::array();
  Json domains = Json::array();
  for (const auto& node : nodes) {
    std::string server = node["server"].get<std::string>();
    bool v6 = server.find(':') != std::string::npos;
    bool v4 = !v6 && server.find_first_not_of("0123456789.") == std::string::npos;
    if (v4 || v6) {
      ips.push_back(server + (v6 ? "/128" : "/32"));
    } else {
      domains.push_back(server);
    }
  }
  Json dns_rules = Json::array();
  // Names of nodes are resolved by local-dns, because remote-dns is reached through auto and so
  // needs a working node first.
  if (!domains.empty()) {
    dns_rules.push_back({{"domain", domains}, {"server", "local-dns"}});
  }
  // Order counts: sniffing has to come first, as it finds the protocol that the dns rule matches
  // on.
  Json rules = Json::array({{{"action", "sniff"}},
                            {{"protocol", "dns"}, {"action", "hijack-dns"}},
                            {{"ip_is_private", true}, {"outbound", "direct"}}});
  // The address and domain rules are left out when they would have nothing to match.
  if (!ips.empty()) {
    rules.push_back({{"ip_cidr", ips}, {"outbound", "direct"}});
  }
  if (!domains.empty()) {
    rules.push_back({{"domain", domains}, {"outbound", "direct"}});
  }
  return {
      {"log", log_block(log_file)},
      {"dns",
       {{"servers", Json::array({{{"type", "https"}, {"tag", "remote-dns"}, {"server", "1.1.1.1"}, {"detour", "auto"}},
                                 {{"type", "udp"}, {"tag", "local-dns"}, {"server", "8.8.8.8"}}})},
        {"rules", dns_rules},
        {"final", "remote-dns"},
        {"strategy", "prefer_ipv4"}}},
      {"inbounds", Json::array({tun_inbound(), mixed(port)})},
      {"outbounds", pool_outbounds(nodes, health_url)},
      {"route",
       {{"default_domain_resolver", {{"server", "local-dns"}}},
        {"rules", rules},
        {"final", "auto"},
        {"auto_detect_interface", true}}}};
}

// Has no proxy outbound at all. The TUN form adds the second inbound, the exception for private
// addresses and interface detection.
Json blocking_config(std::uint16_t port, bool tun, const std::string& log_file) {
  Json inbounds = tun ? Json::array({tun_inbound(), mixed(port)}) : Json::array({mixed(port)});
  // The ports of DNS and DNS over TLS are refused before private addresses are let through, so a
  // query to a router in the local network is blocked too, while its other ports stay reachable.
  Json rules = tun ? Json::array({{{"port", {53, 853}}, {"action", "reject"}},
                                  {{"ip_is_private", true}, {"outbound", "direct"}},
                                  {{"inbound", {"tun-in", "in"}}, {"action", "reject"}}})
                   : Json::array({{{"inbound", {"in"}}, {"action", "reject"}}});
  return {{"log", log_block(log_file)},
          {"inbounds", inbounds},
          {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
          {"route", {{"rules", rules}, {"auto_detect_interface", tun}}}};
}

// Makes a chain: traffic goes to hop2, whose own packets leave through auto and thus through a
// node. Direct rules already in the configuration stay in force.
Json with_second_hop(Json config) {
  config["endpoints"] = Json::array({{{"type", "wireguard"},
                                      {"tag", "hop2"},
                                      {"mtu", 1280},
                                      {"address", {"172.16.0.2/32", "2606:4700:110:8a36::2/128"}},
                                      {"private_key", "nQvX2VW5OoYjGk5c2uITQKYNfzpP71XToOR7VocfnVy="},
                                      {"peers",
                                       {{{"address", "engage.cloudflareclient.com"},
                                         {"port", 2408},
                                         {"public_key", "qyOf4HDul5O7hgqa+ULjTjpfEoVmEDxb+iJjnLQ0fWo="},
                                         {"allowed_ips", {"0.0.0.0/0", "::/0"}},
                                         {"persistent_keepalive_interval", 25},
                                         {"reserved", {12, 34, 56}}}}},
                                      {"detour", "auto"}}});
  config["route"]["final"] = "hop2";
  if (config.contains("dns")) {
    // The reference is needed for the change to reach config. Only remote-dns moves to the new
    // hop; local-dns has to work before any hop is up.
    for (auto& server : config["dns"]["servers"]) {
      if (server["tag"] == "remote-dns") {
        server["detour"] = "hop2";
      }
    }
  }
  return config;
}

}  // namespace brisvane::lab::testing
