/*
 * Turns a planned node into the link text that names it. The protocol of the node's kind picks one
 * writer: the vless, trojan and hysteria2 writers collect an ordered query and hand it to a shared
 * URL builder, while vmess packs a JSON object into base64 and shadowsocks joins its own text. The
 * port is an argument of its own, so a link can name a relay in front of the node instead of the
 * node's inbound. No state is kept between calls.
 */
#include "share_links.h"

#include "core/json.h"
#include "support/base64.h"

#include <utility>
#include <vector>

namespace brisvane::lab {

namespace {

using testing::base64;
using testing::base64_url;

// Works on bytes, not characters: a multi-byte UTF-8 letter becomes several escapes, as "é" (C3
// A9) gives "%C3%A9".
std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte such as C3 would be negative, and the shift below would then
    // index outside HEX.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      // High half first, then low: a space, 0x20, gives '2' and '0', so "%20".
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    }
  }
  return out;
}

using Query = std::vector<std::pair<std::string, std::string>>;

// Only the user part, the query values and the node's name are escaped. Scheme, host and query
// keys go in as they stand, so they must already be fit for a URL.
std::string url_link(std::string_view scheme, std::string_view user, const PlannedNode& node, int port,
                     const Query& query) {
  std::string link = std::string(scheme) + "://" + percent_encode(user) + "@" + node.host + ":" + std::to_string(port);
  for (std::size_t i = 0; i < query.size(); ++i) {
    // The order of the query is kept, and an empty one leaves no "?" behind. The value "/a" is
    // written as "%2Fa".
    link += (i == 0 ? "?" : "&") + query[i].first + "=" + percent_encode(query[i].second);
  }
  return link + "#" + percent_encode(node.name);
}

// The name travels inside the JSON as "ps", so it is neither percent-encoded nor added after a
// "#".
std::string vmess_link(const PlannedNode& node, int port) {
  const std::string_view transport = transport_of(node.kind);
  // Only "verified" switches TLS on; with another answer "tls" and "sni" are still written, but
  // empty.
  const bool tls = tls_of(node.kind) == "verified";
  Json body = Json::object();
  body["v"] = "2";
  body["ps"] = node.name;
  body["add"] = node.host;
  // Lists write the port both ways.
  if (node.id % 2 == 0) {
    // For port 8443, node 4 gets the text "8443" and node 5 the number 8443.
    body["port"] = std::to_string(port);
  } else {
    body["port"] = port;
  }
  body["id"] = node.link_secret;
  body["aid"] = "0";
  body["scy"] = node.security;
  body["net"] = std::string(transport);
  body["type"] = "none";
  body["host"] = transport == "ws" ? std::string(NODE_SERVER_NAME) : "";
  body["path"] = node.path;
  body["tls"] = tls ? "tls" : "";
  body["sni"] = tls ? std::string(NODE_SERVER_NAME) : "";
  return "vmess://" + base64(dump_json(body));
}

// Each case appends to a query that already holds "encryption"; a kind without a case gets a link
// with that key alone.
std::string vless_link(const PlannedNode& node, int port) {
  Query query = {{"encryption", "none"}};
  const std::string name(NODE_SERVER_NAME);
  switch (node.kind) {
    case Kind::VlessTcp:
      query.insert(query.end(), {{"security", "none"}, {"type", "tcp"}});
      break;
    case Kind::VlessWs:
      query.insert(query.end(), {{"security", "none"}, {"type", "ws"}, {"host", name}, {"path", node.path}});
      break;
    case Kind::VlessTcpTls:
      query.insert(query.end(), {{"security", "tls"}, {"sni", name}, {"fp", "chrome"}, {"type", "tcp"}});
      break;
    case Kind::VlessWsTls:
      // No "sni": the server name comes from "host".
      query.insert(query.end(),
                   {{"security", "tls"}, {"alpn", "http/1.1"}, {"type", "ws"}, {"host", name}, {"path", node.path}});
      break;
    case Kind::VlessTcpInsecure:
      query.insert(query.end(), {{"security", "tls"}, {"sni", name}, {"allowInsecure", "1"}, {"type", "tcp"}});
      break;
    case Kind::VlessWsInsecure:
      // Asks for the same as "allowInsecure" in the case above, under the other spelling.
      query.insert(
          query.end(),
          {{"security", "tls"}, {"sni", name}, {"insecure", "1"}, {"type", "ws"}, {"host", name}, {"path", node.path}});
      break;
    case Kind::VlessReality:
    // Both kinds share one link shape, so whatever sets a bad key apart must already be in
    // node.public_key.
    case Kind::RealityBadKey:
      query.insert(query.end(), {{"security", "reality"},
                                 {"sni", "www.lab.test"},
                                 {"fp", "chrome"},
                                 {"pbk", node.public_key},
                                 {"sid", "6ba85179"},
                                 {"type", "tcp"}});
      // Without a flow the key is left out altogether, not written with an empty value.
      if (!node.flow.empty()) {
        query.emplace_back("flow", node.flow);
      }
      break;
    case Kind::VlessGrpc:
      // The service name is derived from the id, "lab-7" for node 7, so whatever serves the node
      // has to use the same rule.
      query.insert(query.end(),
                   {{"security", "none"}, {"type", "grpc"}, {"serviceName", "lab-" + std::to_string(node.id)}});
      break;
    case Kind::VlessBadFlow:
      query.insert(query.end(), {{"security", "tls"}, {"sni", name}, {"type", "tcp"}, {"flow", node.flow}});
      break;
    default:
      break;
  }
  return url_link("vless", node.link_secret, node, port, query);
}

std::string trojan_link(const PlannedNode& node, int port) {
  const std::string name(NODE_SERVER_NAME);
  Query query;
  switch (node.kind) {
    case Kind::TrojanTcpTls:
      // No "security": a trojan link gets TLS without one.
      query = {{"sni", name}, {"type", "tcp"}};
      break;
    case Kind::TrojanWsTls:
      query = {{"security", "tls"}, {"sni", name}, {"type", "ws"}, {"host", name}, {"path", node.path}};
      break;
    // Takes in every kind not listed above, so a new trojan kind without a case of its own would
    // ask for an unchecked certificate.
    default:
      query = {{"security", "tls"}, {"sni", name}, {"allowInsecure", "true"}, {"type", "tcp"}};
      break;
  }
  return url_link("trojan", node.link_secret, node, port, query);
}

// The forms differ in what is encoded: two hide only "method:password" and leave host and port
// readable, the third hides the address too. The label stays outside the encoded part in all of
// them.
std::string shadowsocks_link(const PlannedNode& node, int port) {
  const std::string user = node.method + ":" + node.link_secret;
  const std::string where = node.host + ":" + std::to_string(port);
  const std::string label = "#" + percent_encode(node.name);
  switch (node.kind) {
    case Kind::SsAes128Gcm:
      return "ss://" + base64(user) + "@" + where + label;
    case Kind::SsChacha20:
      // The older form: everything but the label in one base64 block.
      return "ss://" + base64(user + "@" + where) + label;
    default:
      return "ss://" + base64_url(user) + "@" + where + label;
  }
}

std::string hysteria2_link(const PlannedNode& node, int port) {
  return url_link("hysteria2", node.link_secret, node, port,
                  {{"sni", std::string(NODE_SERVER_NAME)}, {"insecure", "1"}});
}

}  // namespace

// The last return takes whatever no branch matched, so a new protocol needs its branch before it.
std::string share_link(const PlannedNode& node, int port) {
  const std::string_view protocol = protocol_of(node.kind);
  if (protocol == "vmess") {
    return vmess_link(node, port);
  }
  if (protocol == "vless") {
    return vless_link(node, port);
  }
  if (protocol == "trojan") {
    return trojan_link(node, port);
  }
  if (protocol == "shadowsocks") {
    return shadowsocks_link(node, port);
  }
  return hysteria2_link(node, port);
}

}  // namespace brisvane::lab
