#pragma once
// The lab world's node list before anything listens: how many nodes of each
// fault, which protocol and transport each speaks, its credentials, its exit
// address and country. A pure function of (count, seed), so a seed gives the
// same mix, credentials and names every time; only ports differ between runs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::lab {

// What is wrong with a node, if anything.
enum class Fault {
  None,            // carries everything
  BlocksPorts,     // the second connectivity-check port goes into a blackhole
  BlocksUdp,       // UDP goes into a blackhole
  BlocksLocal,     // the domestic sites go into a blackhole (exit country RU)
  DpiCut,          // a relay in front cuts it a few seconds after the first data
  BadCredentials,  // the link's uuid or password is not the server's
  DeadPort,        // nothing listens on the link's port
  Silent,          // the port accepts TCP and never says anything
  Unresolvable,    // the link's host is a name under .invalid
  Unsupported,     // a kind the stand-in engine cannot carry (hysteria2, REALITY, gRPC)
  Refused,         // the engine's configuration check refuses the outbound
  // Not in the mix: only nodes asked for (plan_nodes' `hostile`). The server
  // sends everything it carries to a flooding peer, which answers every
  // request with 200 and a large body, or with one that never ends.
  HostileLarge,    // a body of HOSTILE_BODY_BYTES with its length
  HostileEndless,  // a chunked body without end
};
// The faults of the mix, the first ones of Fault.
inline constexpr int FAULT_COUNT = 11;
// What a HostileLarge node's peer sends: as much as the checks' body limit takes.
inline constexpr std::size_t HOSTILE_BODY_BYTES = std::size_t{8} * 1024 * 1024;

[[nodiscard]] std::string_view fault_name(Fault fault);

// The share of each fault in a list, in nodes per hundred, in Fault order.
inline constexpr std::array<int, FAULT_COUNT> FAULT_PER_HUNDRED = {40, 6, 6, 6, 6, 6, 6, 6, 4, 6, 8};

// The node kinds: what the link says and what the server side speaks.
enum class Kind {
  // carried by v2ray
  VmessTcp,
  VmessWs,
  VmessTcpTls,
  VmessWsTls,
  VlessTcp,
  VlessWs,
  VlessTcpTls,
  VlessWsTls,
  VlessTcpInsecure,
  VlessWsInsecure,
  TrojanTcpTls,
  TrojanWsTls,
  TrojanTcpInsecure,
  SsAes128Gcm,
  SsAes256Gcm,
  SsChacha20,
  // well-formed, accepted by the engine's check, carried by nothing here
  Hysteria2,
  VlessReality,
  VlessGrpc,
  // refused by the engine's check
  SsBadMethod,
  VlessBadFlow,
  VmessBadSecurity,
  RealityBadKey,
};

[[nodiscard]] std::string_view kind_name(Kind kind);
[[nodiscard]] std::string_view protocol_of(Kind kind);   // "vmess", "vless", "trojan", "shadowsocks", "hysteria2"
[[nodiscard]] std::string_view transport_of(Kind kind);  // "tcp", "ws", "grpc", "udp" (hysteria2)
// "verified" (a certificate of the lab CA for NODE_SERVER_NAME), "insecure"
// (an untrusted certificate the link tells the client to accept), "reality"
// or "none".
[[nodiscard]] std::string_view tls_of(Kind kind);
[[nodiscard]] bool carried(Kind kind);  // v2ray carries it between a client and a server

// The name in the certificate of every verified TLS node.
inline constexpr std::string_view NODE_SERVER_NAME = "nodes.lab.test";

// One node as planned.
struct PlannedNode {
  int id = 0;  // its place in the list
  Fault fault = Fault::None;
  Kind kind = Kind::VmessTcp;
  std::string name;          // the link's label
  std::string secret;        // the uuid (vmess, vless) or password (the others) the server knows
  std::string link_secret;   // what the link carries: the same, but another one for BadCredentials
  std::string method;        // shadowsocks cipher as the link names it
  std::string security;      // vmess "scy"
  std::string flow;          // vless "flow"
  std::string public_key;    // REALITY "pbk"
  std::string path;          // ws path
  std::string exit_address;  // 127.0.x.y it leaves through
  std::string country;       // of the exit address, and the flag in the name
  std::string host;          // the link's host: 127.0.0.1, or a name under .invalid
};

// Countries of exit addresses, in the order they are handed out.
inline constexpr std::array<std::string_view, 12> EXIT_COUNTRIES = {"RU", "DE", "NL", "US", "RU", "FI",
                                                                    "FR", "GB", "RU", "SE", "PL", "JP"};
// The country and address of requests that come straight from the machine.
inline constexpr std::string_view HOME_ADDRESS = "127.0.0.1";
inline constexpr std::string_view HOME_COUNTRY = "RU";

// How many nodes of each fault a list of `count` has: the shares above,
// rounded by largest remainder; from 11 nodes on every fault has at least one.
[[nodiscard]] std::array<int, FAULT_COUNT> fault_counts(int count);

// Where a list's exit addresses lie: node i leaves through
// 127.{first}.{second + i / 250}.{2 + i % 250}. Worlds that run at once need
// blocks of their own: v2ray shares UDP ports between its processes, so two
// worlds with one exit address would get each other's UDP answers.
struct ExitBlock {
  int first = 0;
  int second = 0;
};
inline constexpr int EXITS_PER_24 = 250;

// The whole list, shuffled by `seed`, its exits in `block`; then `hostile`
// nodes more, large and endless in turn, each walking the carried kinds.
// The mix of a seed is the same with hostile nodes or without.
[[nodiscard]] std::vector<PlannedNode> plan_nodes(int count, std::uint64_t seed, ExitBlock block = {},
                                                  int hostile = 0);

[[nodiscard]] std::string exit_address_of(int id, ExitBlock block);

}  // namespace brisvane::lab
