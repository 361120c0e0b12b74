#pragma once
// The two records that travel through the whole system: a Node is one proxy
// server read from a share link, already carrying its engine outbound; a
// Result is the outcome of testing one node and owns a full copy of it.
// Both are plain values. Derived values are computed on every call.

#include "core/frozen_json.h"
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

inline constexpr std::string_view PROTECTION_OK = "ok";
inline constexpr std::string_view PROTECTION_UNVERIFIED = "unverified";
inline constexpr std::string_view PROTECTION_NONE = "none";

struct Node {
  std::string protocol;  // "vmess", "vless", "trojan", "shadowsocks", "hysteria2"
  std::string server;    // host name or IP address, IPv6 without brackets
  int port = 0;
  std::string name;     // label from the link, or server:port
  FrozenJson outbound;  // the engine outbound object; never holds "tag"
  SharedText source;    // subscription URL the link came from, or ""; the nodes of a list share it

  // 16 hex characters of the SHA-1 of the outbound's canonical JSON without
  // "tag": one server met under several labels has one key. Stored in the
  // results cache, so the form is fixed for good.
  [[nodiscard]] std::string key() const;
  // The same key as a number, the value of its 16 hex digits: for tables
  // that hold keys by the hundred thousand.
  [[nodiscard]] std::uint64_t key_bits() const;
  [[nodiscard]] std::string endpoint() const;         // server:port, no brackets
  [[nodiscard]] std::string_view security() const;    // "none", "tls" or "reality"
  [[nodiscard]] std::string_view protection() const;  // one of the PROTECTION_ levels
  [[nodiscard]] std::string transport() const;        // transport "type", or "tcp"
  // A copy of the outbound with "tag" set; the node is not changed.
  [[nodiscard]] Json tagged(std::string_view tag) const;

  // The node object of a results-cache entry: protocol, server, port, name,
  // outbound, source, in that order.
  [[nodiscard]] Json to_dict() const;
  // The same object written into `out` (a FrozenJsonBuilder or a
  // JsonWriter), for output that needs no tree.
  template <typename Out>
  void write_dict(Out& out) const {
    out.begin_object();
    out.member("protocol", protocol).member("server", server).member("port", port).member("name", name);
    out.member("outbound", outbound).member("source", source.view());
    out.end_object();
  }
  // The reverse. Requires protocol, server, port, name and outbound of their
  // types, allows source, refuses any other member. Throws ValueError.
  [[nodiscard]] static Node from_dict(const Json& object);

  bool operator==(const Node&) const = default;
};

// Key of an outbound object: what Node::key computes.
[[nodiscard]] std::string outbound_key(const Json& outbound);
[[nodiscard]] std::string outbound_key(const FrozenJson& outbound);
[[nodiscard]] std::uint64_t outbound_key_bits(const FrozenJson& outbound);

// A key's 16 hex characters from its number, without an allocation.
struct KeyText {
  char chars[16];
  [[nodiscard]] std::string_view view() const noexcept { return {chars, sizeof chars}; }
};
[[nodiscard]] KeyText key_text(std::uint64_t bits) noexcept;

struct Result {
  std::string key;
  std::string name;
  std::string protocol;
  std::string endpoint;
  std::string source;
  bool alive = false;   // carried traffic in the test (and after the hold re-check, if made)
  bool stable = false;  // survived the hold re-check
  std::string security;
  std::string transport;
  std::string error;  // why the node failed; empty for a live node
  std::optional<double> latency_ms;
  std::string exit_ip;
  std::string country;  // upper-case ISO 3166-1 alpha-2, or ""
  std::optional<double> speed_mbps;
  double score = 0.0;
  double checked_at = 0.0;  // wall-clock seconds at which the check began
  // Tri-states: no value means the test was not made, which differs from false.
  std::optional<bool> local_ok;
  std::optional<bool> ports_ok;
  std::optional<bool> udp_ok;
  Json node = Json::object();  // the node's six fields, Node::to_dict

  // A result for `node` with its identity fields and a deep copy of the node.
  [[nodiscard]] static Result for_node(const Node& node);

  // One member per field, in field order.
  [[nodiscard]] Json to_dict() const;
  // Requires key, name, protocol and endpoint; other fields default when
  // missing; unknown members are ignored. A member of the wrong type throws
  // ValueError (the loader then skips the entry).
  [[nodiscard]] static Result from_dict(const Json& object);
  // The node rebuilt from `node`; throws ValueError as Node::from_dict.
  [[nodiscard]] Node as_node() const;
  // Protection of as_node(), or "ok" when the node object is empty.
  [[nodiscard]] std::string_view protection() const;

  bool operator==(const Result&) const = default;
};

}  // namespace brisvane
