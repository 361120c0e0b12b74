/*
 * Turns nodes and results into JSON objects and back, and derives a node's key, security,
 * protection and transport from its outbound. Outbounds arrive either frozen or as Json trees, so
 * the small helpers come in pairs that have to give the same answers for both. Writing a node and
 * then reading it back goes through one member list, and a result carries that node object along
 * so the node can be rebuilt later. Reading throws ValueError on a wrong type, strictly for nodes
 * and with tolerance for unknown members in results. The one state kept between calls is a
 * per-thread text buffer used while hashing.
 */
#include "core/models.h"

#include "core/errors.h"
#include "core/hashing.h"

#include <algorithm>
#include <limits>

namespace brisvane {

namespace {

// The derived values read nodes' outbounds in place and cached results'
// node objects as trees; both go through these few questions.
bool member_is_true(const Json& object, std::string_view name) {
  // A non-object, a missing member and a non-boolean value all count as false, so "enabled": 1
  // does not switch anything on.
  if (!object.is_object()) {
    return false;
  }
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into the given object: it holds only while that object lives and is not
// modified. Null stands for both a missing member and a non-object.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Takes the optional that a previous find returned, so lookups chain without a check at every
// level.
bool member_is_true(const std::optional<FrozenJson::View>& object, MemberName name) {
  if (!object) {
    return false;
  }
  const auto found = object->find(name);
  return found && found->is_true();
}

// The defaults describe an outbound without TLS; Result::protection passes them when there is no
// outbound to read.
struct TlsFacts {
  bool enabled = false;
  bool insecure = false;
  bool reality = false;
};

// Must agree with the Json overload below, or a node and the result made from it would report
// different protection.
TlsFacts tls_facts(const FrozenJson& outbound) {
  const auto tls = outbound.find("tls");
  const auto reality = tls ? tls->find("reality") : std::nullopt;
  return {member_is_true(tls, "enabled"), member_is_true(tls, "insecure"), member_is_true(reality, "enabled")};
}

TlsFacts tls_facts(const Json& outbound) {
  const Json* tls = member(outbound, "tls");
  const Json* reality = tls != nullptr ? member(*tls, "reality") : nullptr;
  return {tls != nullptr && member_is_true(*tls, "enabled"), tls != nullptr && member_is_true(*tls, "insecure"),
          reality != nullptr && member_is_true(*reality, "enabled")};
}

// TLS off matters here for vless alone: trojan without TLS yields "ok", vless without TLS yields
// "none". With TLS on, the insecure flag yields "unverified" unless reality is enabled too, which
// yields "ok".
std::string_view protection_of(std::string_view protocol, const TlsFacts& tls) {
  if (protocol == "vless" && !tls.enabled) {
    return PROTECTION_NONE;
  }
  if (tls.enabled && tls.insecure && !tls.reality) {
    return PROTECTION_UNVERIFIED;
  }
  return PROTECTION_OK;
}

[[noreturn]] void bad_member(std::string_view name, std::string_view wanted) {
  throw ValueError("поле \"" + std::string(name) + "\" должно быть " + std::string(wanted));
}

std::string take_text(const Json& value, std::string_view name) {
  if (!value.is_string()) {
    bad_member(name, "строкой");
  }
  return value.get<std::string>();
}

bool take_bool(const Json& value, std::string_view name) {
  if (!value.is_boolean()) {
    bad_member(name, "true или false");
  }
  return value.get<bool>();
}

// Integers are accepted as well, so a stored 5 reads as 5.0.
double take_real(const Json& value, std::string_view name) {
  if (!value.is_number()) {
    bad_member(name, "числом");
  }
  return value.get<double>();
}

// A real the writer stored as null (it writes no NaN or infinity) reads as
// the field's default, so that such a result is not lost at the next load.
double take_real_or_zero(const Json& value, std::string_view name) {
  return value.is_null() ? 0.0 : take_real(value, name);
}

std::optional<double> take_optional_real(const Json& value, std::string_view name) {
  if (value.is_null()) {
    return std::nullopt;
  }
  return take_real(value, name);
}

// Null must stay apart from false: it is how optional_json writes a test that was not made.
std::optional<bool> take_tri_state(const Json& value, std::string_view name) {
  if (value.is_null()) {
    return std::nullopt;
  }
  return take_bool(value, name);
}

// The first 8 bytes of the SHA-1, most significant first: the number of the
// key's 16 hex digits.
std::uint64_t key_bits_of(std::string_view canonical) {
  const hashing::Sha1Digest digest = hashing::sha1(canonical);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Each round moves the earlier bytes up by one place: 0x12 followed by 0x34 gives 0x1234.
    // After eight rounds the first byte fills the top 8 bits.
    bits = (bits << 8) | digest[i];
  }
  return bits;
}

Json optional_json(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}
Json optional_json(const std::optional<bool>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Hashes the canonical text without "tag", copying the tree only when there is a tag to remove.
// The 16 hex digits cover the same 8 digest bytes that key_bits_of packs into a number, so the cut
// length and that loop have to change together.
std::string outbound_key(const Json& outbound) {
  if (outbound.is_object() && outbound.contains("tag")) {
    Json copy = outbound;
    copy.erase("tag");
    return hashing::sha1_hex(dump_json(copy, JSON_CANONICAL)).substr(0, 16);
  }
  return hashing::sha1_hex(dump_json(outbound, JSON_CANONICAL)).substr(0, 16);
}

std::uint64_t outbound_key_bits(const FrozenJson& outbound) {
  // A tagged outbound takes the slower way through a mutable tree, because the member has to be
  // erased before hashing.
  if (outbound.contains("tag")) {
    Json copy = outbound.to_json();
    copy.erase("tag");
    return key_bits_of(dump_json(copy, JSON_CANONICAL));
  }
  // Keys are taken by the hundred thousand in a scan: the canonical text
  // goes into a buffer the thread keeps.
  thread_local std::string canonical;
  // append_json adds to the end, so text left from the previous call would otherwise be hashed
  // along with this outbound.
  canonical.clear();
  append_json(canonical, outbound.root(), JSON_CANONICAL);
  const std::uint64_t bits = key_bits_of(canonical);
  // One unusually large outbound should not pin its memory to the thread. Swapping with an empty
  // string gives the storage back, which clear() does not promise; the hash has been taken by
  // then.
  if (canonical.capacity() > std::size_t{64} * 1024) {
    std::string().swap(canonical);
  }
  return bits;
}

std::string outbound_key(const FrozenJson& outbound) {
  // The KeyText is a temporary that dies with this statement, so its view is copied into a string
  // here.
  return std::string(key_text(outbound_key_bits(outbound)).view());
}

KeyText key_text(std::uint64_t bits) noexcept {
  static constexpr char HEX[] = "0123456789abcdef";
  KeyText text{};
  for (std::size_t i = 0; i < sizeof text.chars; ++i) {
    // The shift runs from 60 for the first digit down to 0 for the last. Leading zeros are kept:
    // 0x1f becomes fourteen zeros and then "1f". No terminating zero is written, so the text has
    // to be read through view().
    text.chars[i] = HEX[(bits >> (60 - 4 * i)) & 0xF];
  }
  return text;
}

std::string Node::key() const {
  return outbound_key(outbound);
}

std::uint64_t Node::key_bits() const {
  return outbound_key_bits(outbound);
}

std::string Node::endpoint() const {
  // An IPv6 server gives text such as "2001:db8::1:443", where only the last colon separates the
  // port.
  return server + ":" + std::to_string(port);
}

std::string_view Node::security() const {
  // Reality counts only while TLS itself is enabled. The returned views point at literals and
  // outlive the node.
  const TlsFacts tls = tls_facts(outbound);
  if (!tls.enabled) {
    return "none";
  }
  return tls.reality ? "reality" : "tls";
}

std::string_view Node::protection() const {
  return protection_of(protocol, tls_facts(outbound));
}

std::string Node::transport() const {
  // A missing transport, a missing type or a type that is not a string each ends the chain with no
  // value and so gives "tcp".
  const auto transport = outbound.find("transport");
  const auto type = transport ? transport->find("type") : std::nullopt;
  const auto name = type ? type->string() : std::nullopt;
  return name ? std::string(*name) : "tcp";
}

Json Node::tagged(std::string_view tag) const {
  Json copy = outbound.to_json();
  copy["tag"] = tag;
  return copy;
}

Json Node::to_dict() const {
  // Goes through write_dict so that the tree and the directly written output share one member list
  // and order.
  FrozenJsonBuilder object;
  write_dict(object);
  return object.view().to_json();
}

Node Node::from_dict(const Json& object) {
  if (!object.is_object()) {
    throw ValueError("узел должен быть объектом");
  }
  static constexpr std::string_view REQUIRED[] = {"protocol", "server", "port", "name", "outbound"};
  // Presence is settled first because the reads below use operator[] on a const object, which must
  // not be given a missing name.
  for (std::string_view name : REQUIRED) {
    if (!object.contains(name)) {
      throw ValueError("в узле нет поля \"" + std::string(name) + "\"");
    }
  }
  for (const auto& [name, value] : object.items()) {
    if (name != "source" && std::find(std::begin(REQUIRED), std::end(REQUIRED), name) == std::end(REQUIRED)) {
      throw ValueError("лишнее поле узла \"" + name + "\"");
    }
  }
  Node node;
  node.protocol = take_text(object["protocol"], "protocol");
  node.server = take_text(object["server"], "server");
  const Json& port = object["port"];
  // Unsigned values are compared as unsigned: 18446744073709551615 read as a signed number would
  // become -1 and pass. 3000000000 is refused as too large for int, and 443.0 because it is not an
  // integer.
  const bool fits = port.is_number_unsigned()
                        ? port.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                        : port.is_number_integer() && port.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                              port.get<std::int64_t>() <= std::numeric_limits<int>::max();
  if (!fits) {
    bad_member("port", "целым числом");
  }
  node.port = static_cast<int>(port.get<std::int64_t>());
  node.name = take_text(object["name"], "name");
  if (!object["outbound"].is_object()) {
    bad_member("outbound", "объектом");
  }
  node.outbound = FrozenJson(object["outbound"]);
  if (const auto it = object.find("source"); it != object.end()) {
    node.source = take_text(*it, "source");
  }
  return node;
}

Result Result::for_node(const Node& node) {
  // The outcome fields keep their defaults, so a fresh result is neither alive nor stable and has
  // no measurements or tri-states.
  Result result;
  result.key = node.key();
  result.name = node.name;
  result.protocol = node.protocol;
  result.endpoint = node.endpoint();
  result.source = std::string(node.source);
  result.security = std::string(node.security());
  result.transport = node.transport();
  result.node = node.to_dict();
  return result;
}

Json Result::to_dict() const {
  // Optionals without a value are written as null rather than left out, so the set of members is
  // the same for every result.
  Json object = Json::object();
  object["key"] = key;
  object["name"] = name;
  object["protocol"] = protocol;
  object["endpoint"] = endpoint;
  object["source"] = source;
  object["alive"] = alive;
  object["stable"] = stable;
  object["security"] = security;
  object["transport"] = transport;
  object["error"] = error;
  object["latency_ms"] = optional_json(latency_ms);
  object["exit_ip"] = exit_ip;
  object["country"] = country;
  object["speed_mbps"] = optional_json(speed_mbps);
  object["score"] = score;
  object["checked_at"] = checked_at;
  object["local_ok"] = optional_json(local_ok);
  object["ports_ok"] = optional_json(ports_ok);
  object["udp_ok"] = optional_json(udp_ok);
  object["node"] = node;
  return object;
}

Result Result::from_dict(const Json& object) {
  if (!object.is_object()) {
    throw ValueError("результат должен быть объектом");
  }
  for (std::string_view name : {"key", "name", "protocol", "endpoint"}) {
    if (!object.contains(name)) {
      throw ValueError("в результате нет поля \"" + std::string(name) + "\"");
    }
  }
  Result r;
  // Members are matched by name, so their order in the object does not matter, and a name that
  // matches no branch is passed over.
  for (const auto& [name, value] : object.items()) {
    if (name == "key") {
      r.key = take_text(value, name);
    } else if (name == "name") {
      r.name = take_text(value, name);
    } else if (name == "protocol") {
      r.protocol = take_text(value, name);
    } else if (name == "endpoint") {
      r.endpoint = take_text(value, name);
    } else if (name == "source") {
      r.source = take_text(value, name);
    } else if (name == "alive") {
      r.alive = take_bool(value, name);
    } else if (name == "stable") {
      r.stable = take_bool(value, name);
    } else if (name == "security") {
      r.security = take_text(value, name);
    } else if (name == "transport") {
      r.transport = take_text(value, name);
    } else if (name == "error") {
      r.error = take_text(value, name);
    } else if (name == "latency_ms") {
      r.latency_ms = take_optional_real(value, name);
    } else if (name == "exit_ip") {
      r.exit_ip = take_text(value, name);
    } else if (name == "country") {
      r.country = take_text(value, name);
    } else if (name == "speed_mbps") {
      r.speed_mbps = take_optional_real(value, name);
    } else if (name == "score") {
      // Null becomes 0.0 here, while for latency_ms and speed_mbps it means no value.
      r.score = take_real_or_zero(value, name);
    } else if (name == "checked_at") {
      r.checked_at = take_real_or_zero(value, name);
    } else if (name == "local_ok") {
      r.local_ok = take_tri_state(value, name);
    } else if (name == "ports_ok") {
      r.ports_ok = take_tri_state(value, name);
    } else if (name == "udp_ok") {
      r.udp_ok = take_tri_state(value, name);
    } else if (name == "node") {
      // Only the outer shape is checked; the members inside are examined when as_node rebuilds the
      // node.
      if (!value.is_object()) {
        bad_member(name, "объектом");
      }
      r.node = value;
    }
  }
  return r;
}

Node Result::as_node() const {
  // A result whose node object is still empty throws here, since the required fields are missing.
  return Node::from_dict(node);
}

std::string_view Result::protection() const {
  if (node.empty()) {
    return PROTECTION_OK;
  }
  // The stored tree is read in place instead of through as_node, so a missing or mistyped member
  // counts as absent and does not throw. Without a protocol and an outbound the answer is "ok",
  // because an empty kind is not "vless".
  const Json* protocol = member(node, "protocol");
  const Json* outbound = member(node, "outbound");
  const std::string_view kind = protocol != nullptr && protocol->is_string()
                                    ? std::string_view(protocol->get_ref<const std::string&>())
                                    : std::string_view();
  return protection_of(kind, outbound != nullptr ? tls_facts(*outbound) : TlsFacts{});
}

}  // namespace brisvane
