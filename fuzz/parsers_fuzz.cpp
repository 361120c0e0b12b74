// libFuzzer target for the share-link reader: any bytes, read as one
// subscription and as one link, must give nodes that serialise, carry a
// 16-hex key and one of the five protocols, and never crash or throw.

#include "core/frozen_json.h"
#include "core/json.h"
#include "core/text.h"
#include "links/parsers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(const brisvane::Node& node) {
  static constexpr std::string_view PROTOCOLS[] = {"vmess", "vless", "trojan", "shadowsocks", "hysteria2"};
  bool known = false;
  for (std::string_view protocol : PROTOCOLS) {
    known = known || node.protocol == protocol;
  }
  const std::string key = node.key();
  bool hex = key.size() == 16;
  for (const char c : key) {
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  const std::string dumped = brisvane::dump_json(node.to_dict());
  if (!known || !hex || dumped.empty() || !node.outbound.is_object() || node.outbound.contains("tag") ||
      !brisvane::text::is_valid_utf8(node.name) || !brisvane::text::is_valid_utf8(node.server) || node.port < 1 ||
      node.port > 65535) {
    std::abort();
  }
  // The frozen outbound and its tree are the same value in every form.
  const brisvane::Json tree = node.outbound.to_json();
  if (!(brisvane::FrozenJson(tree) == node.outbound) ||
      brisvane::dump_json(tree) != brisvane::dump_json(node.outbound) ||
      brisvane::dump_json(tree, brisvane::JSON_CANONICAL) !=
          brisvane::dump_json(node.outbound, brisvane::JSON_CANONICAL) ||
      !(brisvane::Node::from_dict(node.to_dict()) == node)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const brisvane::Node& node : brisvane::parsers::parse_blob(input, "fuzz")) {
    check(node);
  }
  if (const auto node = brisvane::parsers::parse_uri(input)) {
    check(*node);
  }
  return 0;
}
