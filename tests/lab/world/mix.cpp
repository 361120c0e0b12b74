/*
 * Turns a node count and a seed into a complete list of planned nodes, and names or classifies the
 * faults and kinds in it. Planning sets the count of each fault, shuffles the faults, gives each
 * one a kind from the pool its fault allows, then fills in credentials and protocol fields node by
 * node. One generator is passed by reference through the helpers, so the order and number of draws
 * are part of the result: adding, dropping or moving a draw changes what follows it for every
 * seed. The classifiers are plain lookups on the kind and hold no state.
 */
#include "mix.h"

#include "share_links.h"
#include "support/base64.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <span>

namespace brisvane::lab {

namespace {

// The order and length of these tables are part of what a seed means: offsets are drawn modulo the
// length and the walk goes by index. Inserting or moving an entry gives existing seeds other
// kinds.
constexpr std::array CARRIED_KINDS = {
    Kind::VmessTcp,          Kind::VmessWs,         Kind::VmessTcpTls,  Kind::VmessWsTls,
    Kind::VlessTcp,          Kind::VlessWs,         Kind::VlessTcpTls,  Kind::VlessWsTls,
    Kind::VlessTcpInsecure,  Kind::VlessWsInsecure, Kind::TrojanTcpTls, Kind::TrojanWsTls,
    Kind::TrojanTcpInsecure, Kind::SsAes128Gcm,     Kind::SsAes256Gcm,  Kind::SsChacha20,
};
// Shadowsocks sends UDP straight to the server's port, past a TCP relay, so
// the relayed nodes speak the other kinds.
constexpr std::array RELAYED_KINDS = {
    Kind::VmessTcp,     Kind::VmessWs,     Kind::VmessTcpTls,       Kind::VmessWsTls,       Kind::VlessTcp,
    Kind::VlessWs,      Kind::VlessTcpTls, Kind::VlessWsTls,        Kind::VlessTcpInsecure, Kind::VlessWsInsecure,
    Kind::TrojanTcpTls, Kind::TrojanWsTls, Kind::TrojanTcpInsecure,
};
constexpr std::array UNSUPPORTED_KINDS = {Kind::Hysteria2, Kind::VlessReality, Kind::VlessGrpc};
constexpr std::array REFUSED_KINDS = {Kind::SsBadMethod, Kind::VlessBadFlow, Kind::VmessBadSecurity,
                                      Kind::RealityBadKey};

// Picked by node id and not by a draw, so changing this list leaves every secret as it was.
constexpr std::array<std::string_view, 4> VMESS_SECURITIES = {"auto", "aes-128-gcm", "chacha20-poly1305", "none"};
constexpr std::array<std::string_view, 2> BAD_SS_METHODS = {"chacha20-poly1305", "bf-cfb"};

// The spans point into constants of static storage, so they stay valid for any caller. None of the
// tables is empty, which the modulo in plan_nodes relies on.
std::span<const Kind> kinds_for(Fault fault) {
  switch (fault) {
    case Fault::DpiCut:
      return RELAYED_KINDS;
    case Fault::Unsupported:
      return UNSUPPORTED_KINDS;
    case Fault::Refused:
      return REFUSED_KINDS;
    default:
      // The remaining faults, hostile ones included, need a node that could work apart from its
      // fault, so they share the carried kinds.
      return CARRIED_KINDS;
  }
}

// The generator's own reduction, so that a seed means the same list with
// any standard library.
std::uint64_t below(std::mt19937_64& random, std::uint64_t bound) {
  // Gives 0 to bound - 1. A bound of 0 returns without drawing, so the generator does not advance.
  // The modulo bias is negligible for bounds as small as a list or table length.
  return bound == 0 ? 0 : random() % bound;
}

// Each draw yields up to 16 digits, lowest four bits first, and leftover bits are dropped. So 32
// digits and 20 digits both cost two draws.
std::string hex(std::mt19937_64& random, int digits) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  while (static_cast<int>(out.size()) < digits) {
    std::uint64_t bits = random();
    for (int i = 0; i < 16 && static_cast<int>(out.size()) < digits; ++i, bits >>= 4) {
      out += DIGITS[bits & 15];
    }
  }
  return out;
}

// A version-4 UUID in its canonical form.
std::string uuid(std::mt19937_64& random) {
  std::string digits = hex(random, 32);
  // Index 12 is the version digit and index 16 the variant, which must be 8, 9, a or b. The modulo
  // works on the character code: 'c' is 99, 99 % 4 is 3, giving 'b'.
  digits[12] = '4';
  digits[16] = "89ab"[digits[16] % 4];
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

// Base64url without padding of `bytes` random bytes, as REALITY keys are written.
std::string raw_url_base64(std::mt19937_64& random, int bytes) {
  std::string data;
  for (int i = 0; i < bytes; ++i) {
    // One whole draw per byte, of which only the low eight bits are kept.
    data += static_cast<char>(random() & 0xff);
  }
  return testing::base64_url(data);
}

// The flag emoji of a two-letter country code.
std::string flag(std::string_view country) {
  std::string out;
  for (char letter : country) {
    // Expects capital letters A to Z, which map onto the regional indicator symbols. 'R' is 17
    // after 'A', so the point is 0x1F1F7 and its UTF-8 bytes are F0 9F 87 B7. The lead byte is
    // constant because the whole range shares its top bits.
    const char32_t point = 0x1F1E6 + (letter - 'A');
    out += static_cast<char>(0xF0);
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
  return out;
}

}  // namespace

// No default label, so a compiler that checks enum switches can point out a new fault without a
// name. The return after the switch only serves values outside the enumerators.
std::string_view fault_name(Fault fault) {
  switch (fault) {
    case Fault::None:
      return "none";
    case Fault::BlocksPorts:
      return "blocks_ports";
    case Fault::BlocksUdp:
      return "blocks_udp";
    case Fault::BlocksLocal:
      return "blocks_local";
    case Fault::DpiCut:
      return "dpi_cut";
    case Fault::BadCredentials:
      return "bad_credentials";
    case Fault::DeadPort:
      return "dead_port";
    case Fault::Silent:
      return "silent";
    case Fault::Unresolvable:
      return "unresolvable";
    case Fault::Unsupported:
      return "unsupported";
    case Fault::Refused:
      return "refused";
    case Fault::HostileLarge:
      return "hostile_large";
    case Fault::HostileEndless:
      return "hostile_endless";
  }
  return "none";
}

// These strings end up in node names, so changing one changes the links made from a seed.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::VmessTcp:
      return "vmess-tcp";
    case Kind::VmessWs:
      return "vmess-ws";
    case Kind::VmessTcpTls:
      return "vmess-tcp-tls";
    case Kind::VmessWsTls:
      return "vmess-ws-tls";
    case Kind::VlessTcp:
      return "vless-tcp";
    case Kind::VlessWs:
      return "vless-ws";
    case Kind::VlessTcpTls:
      return "vless-tcp-tls";
    case Kind::VlessWsTls:
      return "vless-ws-tls";
    case Kind::VlessTcpInsecure:
      return "vless-tcp-tls-insecure";
    case Kind::VlessWsInsecure:
      return "vless-ws-tls-insecure";
    case Kind::TrojanTcpTls:
      return "trojan-tcp-tls";
    case Kind::TrojanWsTls:
      return "trojan-ws-tls";
    case Kind::TrojanTcpInsecure:
      return "trojan-tcp-tls-insecure";
    case Kind::SsAes128Gcm:
      return "ss-aes-128-gcm";
    case Kind::SsAes256Gcm:
      return "ss-aes-256-gcm";
    case Kind::SsChacha20:
      return "ss-chacha20-ietf-poly1305";
    case Kind::Hysteria2:
      return "hysteria2";
    case Kind::VlessReality:
      return "vless-reality";
    case Kind::VlessGrpc:
      return "vless-grpc";
    case Kind::SsBadMethod:
      return "ss-bad-method";
    case Kind::VlessBadFlow:
      return "vless-bad-flow";
    case Kind::VmessBadSecurity:
      return "vmess-bad-security";
    case Kind::RealityBadKey:
      return "reality-bad-key";
  }
  return "";
}

std::string_view protocol_of(Kind kind) {
  switch (kind) {
    case Kind::VmessTcp:
    case Kind::VmessWs:
    case Kind::VmessTcpTls:
    case Kind::VmessWsTls:
    case Kind::VmessBadSecurity:
      return "vmess";
    case Kind::TrojanTcpTls:
    case Kind::TrojanWsTls:
    case Kind::TrojanTcpInsecure:
      return "trojan";
    case Kind::SsAes128Gcm:
    case Kind::SsAes256Gcm:
    case Kind::SsChacha20:
    case Kind::SsBadMethod:
      return "shadowsocks";
    case Kind::Hysteria2:
      return "hysteria2";
    // Everything else is VLESS, including both REALITY kinds. A new kind of another protocol needs
    // a case here, or it would be given a uuid and treated as VLESS.
    default:
      return "vless";
  }
}

std::string_view transport_of(Kind kind) {
  switch (kind) {
    case Kind::VmessWs:
    case Kind::VmessWsTls:
    case Kind::VlessWs:
    case Kind::VlessWsTls:
    case Kind::VlessWsInsecure:
    case Kind::TrojanWsTls:
      return "ws";
    case Kind::VlessGrpc:
      return "grpc";
    case Kind::Hysteria2:
      return "udp";
    // Covers all shadowsocks and refused kinds as well as REALITY.
    default:
      return "tcp";
  }
}

std::string_view tls_of(Kind kind) {
  switch (kind) {
    case Kind::VmessTcpTls:
    case Kind::VmessWsTls:
    case Kind::VlessTcpTls:
    case Kind::VlessWsTls:
    case Kind::TrojanTcpTls:
    case Kind::TrojanWsTls:
    case Kind::VlessBadFlow:
      return "verified";
    case Kind::VlessTcpInsecure:
    case Kind::VlessWsInsecure:
    case Kind::TrojanTcpInsecure:
    case Kind::Hysteria2:
      return "insecure";
    case Kind::VlessReality:
    case Kind::RealityBadKey:
      return "reality";
    // Plain transports land here, and also shadowsocks, gRPC and the bad vmess security kind.
    default:
      return "none";
  }
}

bool carried(Kind kind) {
  return std::find(CARRIED_KINDS.begin(), CARRIED_KINDS.end(), kind) != CARRIED_KINDS.end();
}

std::array<int, FAULT_COUNT> fault_counts(int count) {
  std::array<int, FAULT_COUNT> counts{};
  if (count <= 0) {
    return counts;
  }
  // Largest remainder: floors first, then one more to the largest remainders
  // (earlier faults first on ties).
  std::array<int, FAULT_COUNT> remainders{};
  int given = 0;
  for (int i = 0; i < FAULT_COUNT; ++i) {
    // Integer arithmetic keeps this exact; the product must fit an int. For 37 nodes the floors
    // add up to 33, with remainder 96 for Refused, 80 for None, 48 for Unresolvable and 22 for
    // each fault with a share of 6.
    counts[i] = count * FAULT_PER_HUNDRED[i] / 100;
    remainders[i] = count * FAULT_PER_HUNDRED[i] % 100;
    given += counts[i];
  }
  std::array<int, FAULT_COUNT> order{};
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return remainders[a] > remainders[b]; });
  // The shares add up to 100, so fewer than FAULT_COUNT nodes are left over and no fault gets two.
  // With 37, the four go to Refused, None, Unresolvable and BlocksPorts.
  for (int i = 0; given < count; ++i, ++given) {
    ++counts[order[i % FAULT_COUNT]];
  }
  // Small lists can leave a fault at zero, so None gives up a node for each and the total stays
  // put. With 11 nodes None starts at 4 and pays for Silent, Unresolvable and Unsupported, ending
  // at 1.
  if (count >= FAULT_COUNT) {
    for (int i = 1; i < FAULT_COUNT; ++i) {
      if (counts[i] == 0) {
        counts[i] = 1;
        --counts[0];
      }
    }
  }
  return counts;
}

std::string exit_address_of(int id, ExitBlock block) {
  char text[32];
  std::snprintf(text, sizeof text, "127.%d.%d.%d", block.first, block.second + id / EXITS_PER_24,
                2 + id % EXITS_PER_24);
  return text;
}

std::vector<PlannedNode> plan_nodes(int count, std::uint64_t seed, ExitBlock block, int hostile) {
  std::mt19937_64 random(seed);
  const std::array<int, FAULT_COUNT> counts = fault_counts(count);
  std::vector<Fault> faults;
  for (int i = 0; i < FAULT_COUNT; ++i) {
    faults.insert(faults.end(), static_cast<std::size_t>(counts[i]), static_cast<Fault>(i));
  }
  // A Fisher-Yates shuffle written out, since std::shuffle may differ between standard libraries.
  // An element may swap with itself, and an empty list skips the loop.
  for (std::size_t i = faults.size(); i > 1; --i) {
    std::swap(faults[i - 1], faults[below(random, i)]);
  }

  // Each fault walks its kinds round-robin from an offset of its own, and the
  // countries are handed out round-robin from one offset.
  std::array<std::size_t, FAULT_COUNT> next_kind{};
  for (int i = 0; i < FAULT_COUNT; ++i) {
    // Draws for every fault, even one with no nodes, so this step costs the same number of draws
    // at any count.
    next_kind[i] = below(random, kinds_for(static_cast<Fault>(i)).size());
  }
  std::size_t next_country = below(random, EXIT_COUNTRIES.size());

  std::vector<std::pair<Fault, Kind>> planned;
  planned.reserve(faults.size() + static_cast<std::size_t>(std::max(hostile, 0)));
  for (const Fault fault : faults) {
    const std::span<const Kind> kinds = kinds_for(fault);
    planned.emplace_back(fault, kinds[next_kind[static_cast<int>(fault)]++ % kinds.size()]);
  }
  // Added after the shuffle and without a draw, so the mix before them is untouched. Dividing by
  // two gives each kind to a large and an endless node in a row: h = 0 and 1 take the first kind,
  // 2 and 3 the second. A negative count adds nothing.
  for (int h = 0; h < hostile; ++h) {
    planned.emplace_back(h % 2 == 0 ? Fault::HostileLarge : Fault::HostileEndless,
                         CARRIED_KINDS[static_cast<std::size_t>(h / 2) % CARRIED_KINDS.size()]);
  }

  std::vector<PlannedNode> nodes;
  nodes.reserve(planned.size());
  for (std::size_t i = 0; i < planned.size(); ++i) {
    PlannedNode node;
    node.id = static_cast<int>(i);
    node.fault = planned[i].first;
    node.kind = planned[i].second;
    // A BlocksLocal node does not advance next_country, so the rotation over the other nodes stays
    // even.
    node.country = node.fault == Fault::BlocksLocal
                       ? std::string("RU")
                       : std::string(EXIT_COUNTRIES[next_country++ % EXIT_COUNTRIES.size()]);
    node.exit_address = exit_address_of(node.id, block);
    // The .invalid domain is reserved and never resolves.
    node.host = node.fault == Fault::Unresolvable ? "n" + std::to_string(node.id) + ".lab.invalid" : "127.0.0.1";

    const std::string_view protocol = protocol_of(node.kind);
    node.secret = protocol == "vmess" || protocol == "vless" ? uuid(random) : hex(random, 20);
    node.link_secret = node.secret;
    if (node.fault == Fault::BadCredentials) {
      // A second random secret of the same form, so the link still looks right and only the server
      // can tell it is wrong.
      node.link_secret = protocol == "vmess" || protocol == "vless" ? uuid(random) : hex(random, 20);
    }
    switch (node.kind) {
      case Kind::SsAes128Gcm:
        node.method = "aes-128-gcm";
        break;
      case Kind::SsAes256Gcm:
        node.method = "aes-256-gcm";
        break;
      case Kind::SsChacha20:
        node.method = "chacha20-ietf-poly1305";
        break;
      case Kind::SsBadMethod:
        node.method = BAD_SS_METHODS[static_cast<std::size_t>(node.id) % BAD_SS_METHODS.size()];
        break;
      case Kind::VmessBadSecurity:
        // Must be set before the fill-in below, which leaves a non-empty security alone. This
        // value is not in VMESS_SECURITIES.
        node.security = "aes-256-gcm";
        break;
      case Kind::VlessBadFlow:
        node.flow = "xtls-rprx-direct";
        break;
      case Kind::VlessReality:
        node.flow = "xtls-rprx-vision";
        // REALITY uses X25519 public keys, which are 32 bytes long. The 24 bytes for RealityBadKey
        // are valid base64url but too short to be a key.
        node.public_key = raw_url_base64(random, 32);
        break;
      case Kind::RealityBadKey:
        node.public_key = raw_url_base64(random, 24);
        break;
      default:
        break;
    }
    if (protocol == "vmess" && node.security.empty()) {
      node.security = VMESS_SECURITIES[static_cast<std::size_t>(node.id) % VMESS_SECURITIES.size()];
    }
    if (transport_of(node.kind) == "ws") {
      node.path = "/lab-" + std::to_string(node.id);
    }
    char label[32];
    // Padded to three digits and simply longer above 999: id 7 gives lab-007, id 1500 gives
    // lab-1500. The id makes every name in a list unique.
    std::snprintf(label, sizeof label, "lab-%03d ", node.id);
    node.name = label + flag(node.country) + " " + node.country + " " + std::string(kind_name(node.kind));
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace brisvane::lab
