/*
 * Translates engine outbounds into v2ray's JSON and joins the results into one client
 * configuration. v2ray_outbound refuses what cannot be carried over, fills in the protocol
 * settings by type, then leaves transport and TLS to stream_settings; Shadowsocks returns before
 * that step. A refusal at either level comes back as nullopt with the reason filled in.
 * v2ray_config later pairs each finished outbound with a local inbound and ties the two together
 * by tag.
 */
#include "v2ray_config.h"

#include "config_values.h"

#include <algorithm>

namespace brisvane::lab {
namespace {

// A missing key gives a shared empty object, so lookups nest without checks: member(member(o,
// "tls"), "ech") works when neither is present. Otherwise the reference points into the object
// passed in and must not outlive it.
const Json& member(const Json& object, const char* key) {
  static const Json empty = Json::object();
  auto found = object.find(key);
  return found != object.end() ? *found : empty;
}

// A value of another type reads as empty, just like a missing one, so callers need a single check.
std::string text(const Json& object, const char* key) {
  const Json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Only a JSON true counts; 1 or "true" reads as false.
bool flag(const Json& object, const char* key) {
  const Json& value = member(object, key);
  return value.is_boolean() && value.get<bool>();
}

// Shadowsocks ciphers of Debian's v2ray 4.34, by the engine's names.
std::optional<std::string> v2ray_cipher(const std::string& method) {
  if (method == "aes-128-gcm" || method == "aes-256-gcm" || method == "none") {
    return method;
  }
  if (method == "chacha20-ietf-poly1305") {
    return std::string("chacha20-poly1305");
  }
  return std::nullopt;
}

// Starts from plain TCP and adds WebSocket and TLS independently, so either can appear without the
// other. The reason is written only when nullopt is returned.
std::optional<Json> stream_settings(const Json& outbound, std::string& reason) {
  Json stream = {{"network", "tcp"}};
  const Json& transport = member(outbound, "transport");
  if (!transport.empty()) {
    std::string type = text(transport, "type");
    if (type != "ws") {
      reason = "transport " + type;
      return std::nullopt;
    }
    std::string path = text(transport, "path");
    // An empty path becomes "/" and "ray" becomes "/ray"; "/ray" stays as it is.
    if (path.empty() || path.front() != '/') {
      path = "/" + path;  // the engine adds the slash
    }
    Json ws = {{"path", path}};
    Json headers = Json::object();
    // The engine lists several values per header, while one string is written here: ["a", "b"]
    // gives "a". Entries that are not a non-empty array are left out.
    for (const auto& [name, values] : member(transport, "headers").items()) {
      if (values.is_array() && !values.empty()) {
        headers[name] = values.front();
      }
    }
    if (!headers.empty()) {
      ws["headers"] = headers;
    }
    if (member(transport, "max_early_data").is_number()) {
      ws["maxEarlyData"] = member(transport, "max_early_data");
      ws["earlyDataHeaderName"] = text(transport, "early_data_header_name");
    }
    stream["network"] = "ws";
    stream["wsSettings"] = ws;
  }
  const Json& tls = member(outbound, "tls");
  if (flag(tls, "enabled")) {
    if (flag(member(tls, "reality"), "enabled")) {
      reason = "REALITY";
      return std::nullopt;
    }
    if (flag(member(tls, "ech"), "enabled")) {
      reason = "ECH";
      return std::nullopt;
    }
    std::string server_name = text(tls, "server_name");
    // Without a server_name the certificate is checked against the server address, unless insecure
    // is set.
    Json settings = {{"serverName", server_name.empty() ? text(outbound, "server") : server_name},
                     {"allowInsecure", flag(tls, "insecure")}};
    if (member(tls, "alpn").is_array() && !member(tls, "alpn").empty()) {
      settings["alpn"] = member(tls, "alpn");
    }
    // uTLS only shapes the ClientHello; Go's own TLS carries the same session.
    stream["security"] = "tls";
    stream["tlsSettings"] = settings;
  }
  return stream;
}

}  // namespace

std::optional<Json> v2ray_outbound(const Json& outbound, std::string& reason) {
  std::string type = text(outbound, "type");
  if (flag(member(outbound, "multiplex"), "enabled")) {
    reason = "multiplex";
    return std::nullopt;
  }
  // A detour sends the connection through another outbound, which a single translated outbound
  // cannot express.
  if (!text(outbound, "detour").empty()) {
    reason = "detour";
    return std::nullopt;
  }
  const Json& port_value = member(outbound, "server_port");
  int port = port_value.is_number_integer() ? port_value.get<int>() : 0;
  Json server = {{"address", text(outbound, "server")}, {"port", port}};
  Json out = {{"tag", text(outbound, "tag")}};
  if (type == "vmess") {
    std::string security = text(outbound, "security");
    if (security.empty() || security == "auto") {
      // The engine turns "auto" into "zero" under TLS.
      security = flag(member(outbound, "tls"), "enabled") ? "zero" : "auto";
    }
    // A missing alter_id becomes 0, which selects VMess's AEAD header rather than the legacy one.
    server["users"] =
        Json::array({{{"id", effective_uuid(text(outbound, "uuid"))},
                      {"alterId", member(outbound, "alter_id").is_number() ? member(outbound, "alter_id") : Json(0)},
                      {"security", security}}});
    out["protocol"] = "vmess";
    // The array takes a copy of server, so users must be filled in before this point; later
    // changes to server would not reach the output.
    out["settings"] = {{"vnext", Json::array({server})}};
  } else if (type == "vless") {
    if (!text(outbound, "flow").empty()) {
      reason = "flow " + text(outbound, "flow");
      return std::nullopt;
    }
    server["users"] = Json::array({{{"id", effective_uuid(text(outbound, "uuid"))}, {"encryption", "none"}}});
    out["protocol"] = "vless";
    out["settings"] = {{"vnext", Json::array({server})}};
  } else if (type == "trojan") {
    server["password"] = text(outbound, "password");
    out["protocol"] = "trojan";
    out["settings"] = {{"servers", Json::array({server})}};
  } else if (type == "shadowsocks") {
    auto cipher = v2ray_cipher(text(outbound, "method"));
    if (!cipher) {
      reason = "cipher " + text(outbound, "method");
      return std::nullopt;
    }
    // Either option changes what the server expects on the wire, so the outbound is refused rather
    // than sent as plain Shadowsocks.
    if (!text(outbound, "plugin").empty() || flag(member(outbound, "udp_over_tcp"), "enabled")) {
      reason = "plugin or UDP over TCP";
      return std::nullopt;
    }
    server["method"] = *cipher;
    server["password"] = text(outbound, "password");
    out["protocol"] = "shadowsocks";
    out["settings"] = {{"servers", Json::array({server})}};
    return out;  // the engine builds no TLS or transport for Shadowsocks
  } else {
    reason = "protocol " + type;
    return std::nullopt;
  }
  auto stream = stream_settings(outbound, reason);
  // The reason was already set by stream_settings and passes through unchanged.
  if (!stream) {
    return std::nullopt;
  }
  out["streamSettings"] = *stream;
  return out;
}

// Node tags must be distinct, since inbounds, outbounds and rules find each other only by the
// names derived from them: node "a" gets "in:a" and "out:a". The prefix also keeps a node from
// clashing with "$unrouted".
Json v2ray_config(const std::vector<CarriedOutbound>& carried) {
  Json inbounds = Json::array();
  // v2ray's first outbound is its default: nothing unrouted may leave.
  Json outbounds = Json::array({{{"tag", "$unrouted"}, {"protocol", "blackhole"}}});
  Json rules = Json::array();
  for (const auto& node : carried) {
    std::string inbound_tag = "in:" + node.tag;
    inbounds.push_back({{"tag", inbound_tag},
                        {"listen", "127.0.0.1"},
                        {"port", node.port},
                        {"protocol", "socks"},
                        {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}}});
    // Works on a copy, leaving the caller's outbound alone. Its original tag is overwritten so
    // that the rule below can find it.
    Json v2ray = node.v2ray;
    v2ray["tag"] = "out:" + node.tag;
    outbounds.push_back(v2ray);
    rules.push_back(
        {{"type", "field"}, {"inboundTag", Json::array({inbound_tag})}, {"outboundTag", "out:" + node.tag}});
  }
  // The engine passes a close on as soon as it comes; v2ray by default holds
  // a connection open for a while after the far side has finished.
  Json policy = {{"levels", {{"0", {{"uplinkOnly", 0}}}}}};
  // AsIs matches rules without resolving domain names first; the rules here look only at the
  // inbound tag, so no lookup is needed.
  return {{"log", {{"loglevel", "warning"}, {"access", "none"}}},
          {"policy", policy},
          {"inbounds", inbounds},
          {"outbounds", outbounds},
          {"routing", {{"domainStrategy", "AsIs"}, {"rules", rules}}}};
}

}  // namespace brisvane::lab
