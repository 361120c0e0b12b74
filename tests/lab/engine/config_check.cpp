/*
 * Judges a proxy configuration without running it, and words a refusal as the text a caller can
 * show. Control runs in two phases: check_config_text decodes the text and then walks log, DNS
 * servers, route rules, endpoints, inbounds and outbounds, while start_error separately looks at
 * the references between entries that matter once the service starts. The checks return an
 * optional string, where no value means the part is accepted, and the first error found ends the
 * walk, so the order of the checks decides what is reported. Outer functions add the position or
 * tag to an inner message. The helpers at the top read a missing field or one of the wrong type as
 * empty, which lets the checks go without presence tests of their own.
 */
#include "config_check.h"

#include "config_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace brisvane::lab {
namespace {

// Lookups can be chained, as in member(member(options, "dns"), "servers"), because a missing key
// or a non-object parent yields the shared empty object, whose size is 0, so index loops over it
// do nothing. The result refers into the caller's Json, which must outlive it; a temporary must
// not be passed in if the reference is kept.
const Json& member(const Json& object, const char* key) {
  static const Json empty = Json::object();
  if (object.is_object()) {
    auto found = object.find(key);
    if (found != object.end()) {
      return *found;
    }
  }
  return empty;
}

// A missing key, a value that is not a string and an empty string look the same to callers, so a
// check on the result cannot tell them apart.
std::string text(const Json& object, const char* key) {
  const Json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Only a literal JSON true counts; the string "true" or the number 1 reads as false.
bool flag(const Json& object, const char* key) {
  const Json& value = member(object, key);
  return value.is_boolean() && value.get<bool>();
}

// Items that are not strings are dropped, so positions in the result match those in the Json array
// only when it holds nothing but strings.
std::vector<std::string> texts(const Json& object, const char* key) {
  std::vector<std::string> out;
  const Json& value = member(object, key);
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) {
        out.push_back(item.get<std::string>());
      }
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An entry without a tag goes by its position, so the third outbound without one is known as "2"
// and can be referred to by that name.
std::string tag_of(const Json& entry, std::size_t index) {
  std::string tag = text(entry, "tag");
  return tag.empty() ? std::to_string(index) : tag;
}

// Keeps one tag per entry in list order, duplicates included, with the same fallback to the
// position as tag_of.
std::vector<std::string> tags_of(const Json& options, const char* list) {
  std::vector<std::string> out;
  const Json& entries = member(options, list);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out.push_back(tag_of(entries[i], i));
  }
  return out;
}

std::vector<std::string> dns_server_tags(const Json& options) {
  return tags_of(member(options, "dns"), "servers");
}

// Whatever is not empty and does not parse as an address counts as a name; the form of the name
// itself is not examined.
bool is_domain_name(const std::string& server) {
  return !server.empty() && !parse_addr(server);
}

// --- TLS --------------------------------------------------------------------

constexpr std::array<std::string_view, 16> UTLS_FINGERPRINTS = {"",
                                                                "chrome",
                                                                "firefox",
                                                                "edge",
                                                                "safari",
                                                                "360",
                                                                "qq",
                                                                "ios",
                                                                "android",
                                                                "random",
                                                                "randomized",
                                                                "chrome_psk",
                                                                "chrome_psk_shuffle",
                                                                "chrome_padding_psk_shuffle",
                                                                "chrome_pq",
                                                                "chrome_pq_psk"};

// Names are compared exactly, including case, and a configured suite that is missing here makes
// client_tls_error refuse the config.
constexpr std::array<std::string_view, 13> CIPHER_SUITES = {
    "TLS_AES_128_GCM_SHA256",
    "TLS_AES_256_GCM_SHA384",
    "TLS_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
};

// Takes the list as a template parameter because the fingerprint and cipher tables are arrays of
// different lengths, hence different types.
bool known(auto const& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An unset version is accepted, which leaves the bound open.
std::optional<std::string> tls_version_error(const Json& tls, const char* key) {
  std::string version = text(tls, key);
  if (!version.empty() && version != "1.0" && version != "1.1" && version != "1.2" && version != "1.3") {
    return "unknown tls version: " + version;
  }
  return std::nullopt;
}

// `server` is the address being dialled and stands in for a missing server_name. The steps run
// from conflicts between features to single values and end with the Reality keys, so a config with
// several mistakes reports the earliest of them.
std::optional<std::string> client_tls_error(const Json& tls, const std::string& server) {
  if (!flag(tls, "enabled")) {
    return std::nullopt;  // everything else was only decoded
  }
  const Json& utls = member(tls, "utls");
  const Json& reality = member(tls, "reality");
  const Json& ech = member(tls, "ech");
  bool with_reality = flag(reality, "enabled");
  if (with_reality) {
    if (flag(ech, "enabled")) {
      return "Reality is conflict with ECH";
    }
    if (!flag(utls, "enabled")) {
      return "uTLS is required by reality client";
    }
  }
  // Reality has already required uTLS by this point. An unset fingerprint passes because the table
  // holds the empty string.
  if ((with_reality || flag(utls, "enabled")) && !known(UTLS_FINGERPRINTS, text(utls, "fingerprint"))) {
    return "unknown uTLS fingerprint: " + text(utls, "fingerprint");
  }
  std::string server_name = text(tls, "server_name");
  if (server_name.empty()) {
    server_name = server;
  }
  // A certificate needs a name to be checked against, so an empty name is accepted only when
  // verification is off. With server "example.com" and no server_name, the fallback above fills
  // the name and this passes.
  if (server_name.empty() && !flag(tls, "insecure")) {
    return "missing server_name or insecure=true";
  }
  for (const char* key : {"min_version", "max_version"}) {
    if (auto error = tls_version_error(tls, key)) {
      return error;
    }
  }
  for (const auto& suite : texts(tls, "cipher_suites")) {
    if (!known(CIPHER_SUITES, suite)) {
      return "unknown cipher_suite: " + suite;
    }
  }
  // For the inline forms the presence of an array is what counts, even an empty one, while a path
  // counts only if it is not empty.
  if (member(tls, "certificate_public_key_sha256").is_array() &&
      (member(tls, "certificate").is_array() || !text(tls, "certificate_path").empty())) {
    return "certificate_public_key_sha256 is conflict with certificate or certificate_path";
  }
  // Inline text and a path are equal ways to supply either half, so an inline certificate with a
  // key path is a valid pair. Only one half without the other is refused.
  bool has_cert = member(tls, "client_certificate").is_array() || !text(tls, "client_certificate_path").empty();
  bool has_key = member(tls, "client_key").is_array() || !text(tls, "client_key_path").empty();
  if (has_cert != has_key) {
    return "client certificate and client key must be provided together";
  }
  if (with_reality) {
    std::string public_key = text(reality, "public_key");
    // The key is in the URL-safe alphabet without padding, unlike the WireGuard and Shadowsocks
    // keys below: 32 bytes take 43 characters here, and 44 in the padded form.
    auto key = base64_decode(public_key, Base64Alphabet::RawUrl);
    if (!key) {
      // The byte position is fixed text, not the place where decoding stopped.
      return "decode public_key: illegal base64 data at input byte 0";
    }
    if (key->size() != 32) {
      return "invalid public_key";
    }
    std::string short_id = text(reality, "short_id");
    auto id = hex_decode(short_id);
    // At most 8 bytes, that is 16 hex digits; shorter ids are accepted.
    if (!id || id->size() > 8) {
      return fmt::format("decode short_id: invalid short_id: {}", short_id);
    }
    if (flag(tls, "disable_sni") && !flag(tls, "insecure")) {
      return "disable_sni is unsupported in reality";
    }
  }
  return std::nullopt;
}

// --- Outbounds --------------------------------------------------------------

std::optional<std::string> transport_error(const Json& transport, bool tls_enabled) {
  // Without a transport the type reads as empty, so callers can pass the member unconditionally.
  if (text(transport, "type") == "quic" && !tls_enabled) {
    return "TLS required";
  }
  return std::nullopt;
}

// The protocol is looked at only when multiplexing is on, so a wrong name in a disabled block goes
// unreported. An empty protocol is accepted.
std::optional<std::string> multiplex_error(const Json& multiplex) {
  if (!flag(multiplex, "enabled")) {
    return std::nullopt;
  }
  std::string protocol = text(multiplex, "protocol");
  if (!protocol.empty() && protocol != "h2mux" && protocol != "smux" && protocol != "yamux") {
    return "unknown protocol: " + protocol;
  }
  return std::nullopt;
}

// Shared by vmess and vless; an unset encoding is accepted.
std::optional<std::string> packet_encoding_error(const Json& outbound) {
  std::string encoding = text(outbound, "packet_encoding");
  if (!encoding.empty() && encoding != "packetaddr" && encoding != "xudp") {
    return "unknown packet encoding: " + encoding;
  }
  return std::nullopt;
}

// The dialer's rule for servers given by name: the resolver it names must exist.
std::optional<std::string> domain_resolver_error(const Json& options, const Json& dialer, const std::string& server) {
  // An address needs no lookup, and a dialer with a detour is exempt from this check; whether the
  // detour itself exists is left to detour_error at start-up.
  if (!is_domain_name(server) || !text(dialer, "detour").empty()) {
    return std::nullopt;
  }
  auto servers = dns_server_tags(options);
  const Json& resolver = member(dialer, "domain_resolver");
  // The dialer's own resolver takes precedence: once it is found, the route default is not
  // consulted, so a broken default does not fail this dialer.
  if (resolver.is_object() && !text(resolver, "server").empty()) {
    if (!contains(servers, text(resolver, "server"))) {
      return "domain resolver not found: " + text(resolver, "server");
    }
    return std::nullopt;
  }
  const Json& fallback = member(member(options, "route"), "default_domain_resolver");
  // A default that names no server is not an error here; only a name that matches no DNS server
  // tag is.
  if (fallback.is_object() && !text(fallback, "server").empty() && !contains(servers, text(fallback, "server"))) {
    return "default domain resolver not found: " + text(fallback, "server");
  }
  return std::nullopt;
}

// One accepted cipher name and the rule for its password, which shadowsocks_error applies.
struct ShadowsocksMethod {
  std::string_view name;
  std::size_t key_bytes;  // 0: password of any length; otherwise a 2022 key
};
// The three sized entries are the ones whose password must be base64 keys of exactly that many
// bytes; the others take free text.
constexpr std::array<ShadowsocksMethod, 18> SHADOWSOCKS_METHODS = {{
    {"2022-blake3-aes-128-gcm", 16},
    {"2022-blake3-aes-256-gcm", 32},
    {"2022-blake3-chacha20-poly1305", 32},
    {"none", 0},
    {"aes-128-gcm", 0},
    {"aes-192-gcm", 0},
    {"aes-256-gcm", 0},
    {"chacha20-ietf-poly1305", 0},
    {"xchacha20-ietf-poly1305", 0},
    {"aes-128-ctr", 0},
    {"aes-192-ctr", 0},
    {"aes-256-ctr", 0},
    {"aes-128-cfb", 0},
    {"aes-192-cfb", 0},
    {"aes-256-cfb", 0},
    {"rc4-md5", 0},
    {"chacha20-ietf", 0},
    {"xchacha20", 0},
}};

std::optional<std::string> shadowsocks_error(const Json& outbound) {
  std::string method = text(outbound, "method");
  auto found = std::find_if(SHADOWSOCKS_METHODS.begin(), SHADOWSOCKS_METHODS.end(),
                            [&](const ShadowsocksMethod& m) { return m.name == method; });
  if (found == SHADOWSOCKS_METHODS.end()) {
    return "unknown method: " + method;
  }
  std::string password = text(outbound, "password");
  // The method "none" skips the password rules altogether, but the plugin check below still
  // applies to it.
  if (found->name != "none") {
    if (password.empty()) {
      return "missing password";
    }
    if (found->key_bytes > 0) {
      std::vector<std::string> keys;
      // A password may hold several keys joined by colons, so "A:B" gives two, and each of them
      // must decode to the method's size. For aes-128 that is 16 bytes, or 24 base64 characters
      // with padding.
      std::stringstream split(password);
      for (std::string key; std::getline(split, key, ':');) {
        keys.push_back(key);
      }
      // Several keys mean identity headers (EIH), which this one method does not take; the test
      // comes before decoding, so it is reported ahead of a malformed key.
      if (keys.size() > 1 && found->name == "2022-blake3-chacha20-poly1305") {
        return "2022-blake3-chacha20-poly1305: EIH is not supported";
      }
      for (const auto& key : keys) {
        auto decoded = base64_decode(key, Base64Alphabet::StdPadded);
        if (!decoded) {
          return "decode key: illegal base64 data at input byte 0";
        }
        if (decoded->size() != found->key_bytes) {
          return fmt::format("bad key length, required {}, got {}", found->key_bytes, decoded->size());
        }
      }
    }
  }
  std::string plugin = text(outbound, "plugin");
  if (!plugin.empty() && plugin != "obfs-local" && plugin != "v2ray-plugin") {
    return "plugin not found: " + plugin;
  }
  return std::nullopt;
}

std::optional<std::string> hysteria2_error(const Json& outbound) {
  const Json& tls = member(outbound, "tls");
  // TLS is mandatory here, whereas client_tls_error treats disabled TLS as fine, so it has to be
  // tested before that call.
  if (!flag(tls, "enabled")) {
    return "TLS required";
  }
  // Presence is tested with contains because member would make an absent block look like an empty
  // one. An empty obfs object must reach the checks below, where it fails for its missing
  // password.
  if (outbound.contains("obfs")) {
    const Json& obfs = member(outbound, "obfs");
    if (text(obfs, "password").empty()) {
      return "missing obfs password";
    }
    if (text(obfs, "type") != "salamander") {
      return "unknown obfs type: " + text(obfs, "type");
    }
  }
  for (const auto& range : texts(outbound, "server_ports")) {
    if (!valid_port_range(range)) {
      return "bad port range: " + range;
    }
  }
  // The resolver rule is not applied here; outbound_error runs it after this function returns
  // without error.
  return client_tls_error(tls, text(outbound, "server"));
}

std::optional<std::string> outbound_error(const Json& options, const Json& outbound) {
  // Entries carrying this mark get none of the field checks. Two types are still refused with
  // their own removal message, and the rest pass.
  if (flag(outbound, "$unmodelled")) {
    std::string type = text(outbound, "type");
    if (type == "wireguard") {
      return "WireGuard outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, use WireGuard "
             "endpoint instead";
    }
    if (type == "shadowsocksr") {
      return "ShadowsocksR is deprecated and removed in sing-box 1.6.0";
    }
    return std::nullopt;
  }
  std::string type = text(outbound, "type");
  std::string server = text(outbound, "server");
  if (type == "direct") {
    if (!text(outbound, "detour").empty()) {
      return "`detour` is not supported in direct context";
    }
    return std::nullopt;
  }
  // Only an empty group is refused at this stage. Whether the named members exist is for
  // start_error, since a group may name an outbound that comes later in the list.
  if (type == "urltest" || type == "selector") {
    if (texts(outbound, "outbounds").empty()) {
      return "missing tags";
    }
    return std::nullopt;
  }
  if (type == "block") {
    return std::nullopt;
  }
  if (type == "hysteria2") {
    if (auto error = hysteria2_error(outbound)) {
      return error;
    }
    return domain_resolver_error(options, outbound, server);
  }
  // A passing result does not return: shadowsocks, vmess and vless go on to the TLS, transport,
  // multiplex and resolver checks that follow, as do types with no branch of their own.
  if (type == "shadowsocks") {
    if (auto error = shadowsocks_error(outbound)) {
      return error;
    }
  }
  if (type == "vmess") {
    std::string security = text(outbound, "security");
    static const std::vector<std::string> accepted = {
        "", "auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb"};
    if (!contains(accepted, security)) {
      return "vmess: unsupported security type: " + security;
    }
    if (auto error = packet_encoding_error(outbound)) {
      return error;
    }
  }
  if (type == "vless") {
    std::string flow = text(outbound, "flow");
    if (!flow.empty() && flow != "xtls-rprx-vision") {
      return "unsupported flow: " + flow;
    }
    if (auto error = packet_encoding_error(outbound)) {
      return error;
    }
  }
  // An outbound without a tls block yields the empty object, which client_tls_error reads as
  // disabled and accepts.
  const Json& tls = member(outbound, "tls");
  if (auto error = client_tls_error(tls, server)) {
    return error;
  }
  if (auto error = transport_error(member(outbound, "transport"), flag(tls, "enabled"))) {
    return error;
  }
  if (auto error = multiplex_error(member(outbound, "multiplex"))) {
    return error;
  }
  return domain_resolver_error(options, outbound, server);
}

// --- Inbounds, endpoints, DNS, route ----------------------------------------

std::optional<std::string> inbound_error(const Json& inbound) {
  if (text(inbound, "type") != "tun") {
    return std::nullopt;
  }
  for (const char* legacy : {"inet4_address", "inet6_address", "inet4_route_address", "inet6_route_address",
                             "inet4_route_exclude_address", "inet6_route_exclude_address"}) {
    // Empty lists are let through; a legacy field is refused only when it actually holds
    // addresses.
    if (!member(inbound, legacy).empty() && member(inbound, legacy).is_array()) {
      return fmt::format(
          "legacy tun address fields are deprecated in sing-box 1.10.0 and removed in sing-box "
          "1.12.0, use `address` instead ({})",
          legacy);
    }
  }
  std::string stack = text(inbound, "stack");
  if (!stack.empty() && stack != "system" && stack != "gvisor" && stack != "mixed") {
    return "unknown stack: " + stack;
  }
  return std::nullopt;
}

// `what` names the key in the message. An absent key fails as well, since it cannot give 32 bytes,
// so callers must skip optional keys themselves.
std::optional<std::string> wireguard_key_error(const std::string& key, const char* what) {
  auto decoded = base64_decode(key, Base64Alphabet::StdPadded);
  if (!decoded || decoded->size() != 32) {
    return fmt::format("decode {}: illegal base64 data or wrong length", what);
  }
  return std::nullopt;
}

std::optional<std::string> endpoint_error(const Json& options, const Json& endpoint) {
  if (text(endpoint, "type") != "wireguard") {
    return std::nullopt;
  }
  std::string private_key = text(endpoint, "private_key");
  // Tested apart from the decoding so that a missing key gets its own message.
  if (private_key.empty()) {
    return "missing private key";
  }
  if (auto error = wireguard_key_error(private_key, "private key")) {
    return error;
  }
  const Json& peers = member(endpoint, "peers");
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const Json& peer = peers[i];
    if (auto error = wireguard_key_error(text(peer, "public_key"), "public key")) {
      return fmt::format("peer[{}]: {}", i, *error);
    }
    // The pre-shared key is optional, unlike the public key above, so it is decoded only when set.
    if (!text(peer, "pre_shared_key").empty()) {
      if (auto error = wireguard_key_error(text(peer, "pre_shared_key"), "pre-shared key")) {
        return fmt::format("peer[{}]: {}", i, *error);
      }
    }
    const Json& reserved = member(peer, "reserved");
    // Absent and empty both mean unset; otherwise exactly three values are needed, and a list of 2
    // is reported as "got 2".
    if (reserved.is_array() && !reserved.empty() && reserved.size() != 3) {
      return fmt::format("invalid reserved value, required 3 bytes, got {}", reserved.size());
    }
    // The endpoint is passed as the dialer because detour and domain_resolver are read from it,
    // while the host to resolve comes from the peer.
    if (auto error = domain_resolver_error(options, endpoint, text(peer, "address"))) {
      return error;
    }
  }
  return std::nullopt;
}

// Only the start of the address is compared; what follows the scheme is not examined. A bare host
// name without a scheme is refused, whereas a bare address passes.
std::optional<std::string> legacy_dns_address_error(const std::string& address) {
  if (address == "local" || address == "fakeip" || parse_addr(address)) {
    return std::nullopt;
  }
  for (const char* scheme : {"udp://", "tcp://", "tls://", "https://", "h3://", "quic://", "rcode://", "dhcp://"}) {
    if (address.starts_with(scheme)) {
      return std::nullopt;
    }
  }
  return "parse address: unknown DNS server address: " + address;
}

std::optional<std::string> dns_server_error(const Json& options, const Json& server) {
  std::string type = text(server, "type");
  if (flag(server, "$unmodelled")) {
    return std::nullopt;
  }
  // A server without a type is in the older form, described by a single address string, so the
  // resolver rule at the end does not apply to it.
  if (type.empty() || type == "legacy") {
    return legacy_dns_address_error(text(server, "address"));
  }
  if (type == "https") {
    // HTTPS implies TLS even when the config does not enable it, and client_tls_error would return
    // at once without the flag. It is set on a copy, so neither the options nor the shared empty
    // object changes.
    Json tls = member(server, "tls");
    tls["enabled"] = true;
    if (auto error = client_tls_error(tls, text(server, "server"))) {
      return error;
    }
  }
  return domain_resolver_error(options, server, text(server, "server"));
}

// Logical rules recurse, and each level adds its own prefix, as in "sub rule[1]: sub rule[0]:
// ...". The mode has no default, so leaving it out is an error, and the matching fields are
// checked only on plain rules.
std::optional<std::string> rule_error(const Json& rule) {
  if (text(rule, "type") == "logical") {
    std::string mode = text(rule, "mode");
    if (mode != "and" && mode != "or") {
      return "unknown logical mode: " + mode;
    }
    const Json& nested = member(rule, "rules");
    for (std::size_t i = 0; i < nested.size(); ++i) {
      if (auto error = rule_error(nested[i])) {
        return fmt::format("sub rule[{}]: {}", i, *error);
      }
    }
    return std::nullopt;
  }
  if (!member(rule, "geoip").empty() || !member(rule, "source_geoip").empty()) {
    return "geoip database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0";
  }
  if (!member(rule, "geosite").empty()) {
    return "geosite database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0";
  }
  for (const char* key : {"ip_cidr", "source_ip_cidr"}) {
    for (const auto& entry : texts(rule, key)) {
      bool ok = entry.find('/') != std::string::npos ? static_cast<bool>(parse_prefix(entry))
                                                     : static_cast<bool>(parse_addr(entry));
      if (!ok) {
        return fmt::format("parse {}: invalid prefix or address: {}", key, entry);
      }
    }
  }
  for (const char* key : {"port_range", "source_port_range"}) {
    for (const auto& entry : texts(rule, key)) {
      // A range open at the bottom gets a second try with 0 in front, so ":1000" is tested as
      // "0:1000". The entry itself is not changed.
      if (!valid_port_range(entry) && !(entry.starts_with(":") && valid_port_range("0" + entry))) {
        return fmt::format("parse {}: bad port range: {}", key, entry);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> log_error(const Json& log) {
  std::string level = text(log, "level");
  static const std::vector<std::string> levels = {"",        "trace", "debug", "info", "warn",
                                                  "warning", "error", "fatal", "panic"};
  // The empty string in the list stands for an unset level. The comparison is case-sensitive, so
  // "INFO" is refused.
  if (!contains(levels, level)) {
    return "create log factory: parse log level: unknown log level: " + level;
  }
  return std::nullopt;
}

// What box.New constructs, in its order.
std::optional<std::string> build_error(const Json& options) {
  if (auto error = log_error(member(options, "log"))) {
    return error;
  }
  const Json& servers = member(member(options, "dns"), "servers");
  // The number in the message is the position in the list counted from 0, even if the entry has a
  // tag; start_error uses tags instead.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (auto error = dns_server_error(options, servers[i])) {
      return fmt::format("initialize DNS server[{}]: {}", i, *error);
    }
  }
  const Json& rules = member(member(options, "route"), "rules");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (auto error = rule_error(rules[i])) {
      return fmt::format("initialize router: initialize rule[{}]: {}", i, *error);
    }
  }
  const Json& endpoints = member(options, "endpoints");
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (auto error = endpoint_error(options, endpoints[i])) {
      return fmt::format("initialize endpoint[{}]: {}", i, *error);
    }
  }
  const Json& inbounds = member(options, "inbounds");
  for (std::size_t i = 0; i < inbounds.size(); ++i) {
    if (auto error = inbound_error(inbounds[i])) {
      return fmt::format("initialize inbound[{}]: {}", i, *error);
    }
  }
  const Json& outbounds = member(options, "outbounds");
  // Outbounds come last, so any mistake in the sections above hides theirs.
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    if (auto error = outbound_error(options, outbounds[i])) {
      return fmt::format("initialize outbound[{}]: {}", i, *error);
    }
  }
  return std::nullopt;
}

// --- Start-up ---------------------------------------------------------------

bool is_empty_direct(const Json& outbound) {
  if (text(outbound, "type") != "direct") {
    return false;
  }
  return std::all_of(outbound.items().begin(), outbound.items().end(),
                     [](const auto& item) { return item.key() == "type" || item.key() == "tag"; });
}

// Outbounds are searched before endpoints, and the first outbound with the tag settles the result.
// Tags fall back to positions, so a detour of "0" can name an untagged first outbound.
std::optional<std::string> detour_error(const Json& options, const std::string& detour) {
  if (detour.empty()) {
    return std::nullopt;
  }
  const Json& outbounds = member(options, "outbounds");
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    if (tag_of(outbounds[i], i) == detour) {
      // Such an outbound would add nothing to the dial, so naming it as a detour is an error
      // although the tag exists.
      if (is_empty_direct(outbounds[i])) {
        return "detour to an empty direct outbound makes no sense";
      }
      return std::nullopt;
    }
  }
  if (contains(tags_of(options, "endpoints"), detour)) {
    return std::nullopt;
  }
  return "outbound detour not found: " + detour;
}

// Zero, negative, missing and non-integer values all give the fallback, so callers receive a
// positive duration as long as their fallback is one.
std::int64_t nanoseconds(const Json& object, const char* key, std::int64_t fallback) {
  const Json& value = member(object, key);
  return value.is_number_integer() && value.get<std::int64_t>() > 0 ? value.get<std::int64_t>() : fallback;
}

}  // namespace

// Exactly one half of the result is meaningful: null options with an error, or the options with
// none. `shown_path` appears only in decode errors. References between entries are not fully
// checked here, so a config that passes may still fail in start_error.
Checked check_config_text(std::string_view config, const std::string& shown_path) {
  Decoded decoded = decode_options(config);
  if (decoded.error) {
    return {nullptr, "decode config at " + shown_path + ": " + *decoded.error};
  }
  if (auto error = build_error(decoded.options)) {
    return {nullptr, error};
  }
  return {std::move(decoded.options), std::nullopt};
}

// Any failure to open the file is worded as a missing one, including a lack of permission.
Checked check_config_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {nullptr,
            fmt::format("read config at {}: open {}: no such file or directory", path.string(), path.string())};
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return check_config_text(config, path.string());
}

// Expects options that were already decoded, and repeats none of the build checks. Tags are
// gathered up front so that references work regardless of the order of entries.
std::optional<std::string> start_error(const Json& options) {
  auto outbound_tags = tags_of(options, "outbounds");
  auto endpoint_tags = tags_of(options, "endpoints");
  auto known_tag = [&](const std::string& tag) { return contains(outbound_tags, tag) || contains(endpoint_tags, tag); };
  // With a place given the text becomes, for example, "start service: start
  // outbound/selector[auto]: outbound 1 not found: b"; an empty place leaves out the middle part.
  auto wrap = [](const std::string& where, const std::string& error) {
    return "start service: " + (where.empty() ? error : where + ": " + error);
  };

  std::string final_tag = text(member(options, "route"), "final");
  if (!final_tag.empty() && !known_tag(final_tag)) {
    return wrap("", "default outbound not found: " + final_tag);
  }
  const Json& outbounds = member(options, "outbounds");
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    const Json& outbound = outbounds[i];
    std::string type = text(outbound, "type");
    std::string where = fmt::format("start outbound/{}[{}]", type, tag_of(outbound, i));
    if (type == "urltest" || type == "selector") {
      auto members = texts(outbound, "outbounds");
      for (std::size_t j = 0; j < members.size(); ++j) {
        if (!known_tag(members[j])) {
          return wrap(where, fmt::format("outbound {} not found: {}", j, members[j]));
        }
      }
      // The default must be one of the selector's own members; an outbound that exists elsewhere
      // in the config is not enough.
      if (type == "selector" && !text(outbound, "default").empty() && !contains(members, text(outbound, "default"))) {
        return wrap(where, "default outbound not found: " + text(outbound, "default"));
      }
      // Fallbacks are 180 seconds and 1800 seconds, so setting only one value can fail: an
      // idle_timeout of 60 seconds with no interval compares 180 with 60 and is refused. Equal
      // values pass.
      if (type == "urltest" && nanoseconds(outbound, "interval", 180'000'000'000LL) >
                                   nanoseconds(outbound, "idle_timeout", 1'800'000'000'000LL)) {
        return wrap(where, "interval must be less or equal than idle_timeout");
      }
      // Groups skip the detour check below, which is for outbounds that are not groups.
      continue;
    }
    if (auto error = detour_error(options, text(outbound, "detour"))) {
      return wrap(where, *error);
    }
  }
  const Json& endpoints = member(options, "endpoints");
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (auto error = detour_error(options, text(endpoints[i], "detour"))) {
      return wrap(fmt::format("start endpoint/{}[{}]", text(endpoints[i], "type"), tag_of(endpoints[i], i)), *error);
    }
  }
  const Json& dns = member(options, "dns");
  const Json& servers = member(dns, "servers");
  auto server_tags = dns_server_tags(options);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (auto error = detour_error(options, text(servers[i], "detour"))) {
      return wrap(fmt::format("start dns/{}[{}]", text(servers[i], "type"), tag_of(servers[i], i)), *error);
    }
  }
  // Looked up among DNS server tags only, unlike the route's final, which may name an outbound or
  // an endpoint.
  if (!text(dns, "final").empty() && !contains(server_tags, text(dns, "final"))) {
    return wrap("", "default DNS server not found: " + text(dns, "final"));
  }
  return std::nullopt;
}

}  // namespace brisvane::lab
