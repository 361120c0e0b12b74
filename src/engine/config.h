#pragma once
// Every configuration the application hands to the engine, built in memory:
// the batch test configuration (one local port per node), the working
// configuration of a connection in proxy or TUN mode, optionally wrapped in a
// second WireGuard hop, and the blocking configuration of the kill switch.
//
// The builders are pure: no files, no system state, no failures of their
// own. Members appear in a fixed order in every object, because the text is
// what a user and the engine read and what the tests compare. Node
// outbounds are inserted as the reader made them, tagged "n{i}" by position.

#include "core/endpoints.h"
#include "core/json.h"
#include "core/models.h"

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brisvane::engine {

// Traffic reaches the engine through its local port (system proxy or a
// browser extension); no administrator rights.
inline constexpr std::string_view MODE_PROXY = "proxy";
// A virtual adapter captures all traffic; needs administrator rights.
inline constexpr std::string_view MODE_TUN = "tun";

inline constexpr std::string_view TUN_ADDRESS = "172.19.0.1/30";
inline constexpr std::string_view TUN_ADDRESS6 = "fdfe:dcba:9876::1/126";
inline constexpr int TUN_MTU = 9000;
// DNS ports refused by the TUN blocking configuration.
inline constexpr std::array<int, 2> DNS_PORTS{53, 853};
// The urltest group's probe period and the latency margin, in milliseconds,
// by which another member must beat the current one to take over.
inline constexpr std::string_view URLTEST_INTERVAL = "3m";
inline constexpr int URLTEST_TOLERANCE_MS = 50;

// The DNS server that resolves through the pool in TUN mode. Each
// configuration builds its own object from this, since the second hop
// changes the copy's detour.
struct DnsServer {
  std::string_view type;
  std::string_view tag;
  std::string_view server;
  std::string_view detour;
};
inline constexpr DnsServer REMOTE_DNS{"https", "remote-dns", "1.1.1.1", "auto"};

// Tags by which the parts of a configuration refer to each other.
inline constexpr std::string_view TAG_IN = "in";
inline constexpr std::string_view TAG_TUN_IN = "tun-in";
inline constexpr std::string_view TAG_AUTO = "auto";
inline constexpr std::string_view TAG_DIRECT = "direct";
inline constexpr std::string_view TAG_LOCAL_DNS = "local-dns";

// The engine's own log: none (logging disabled), or this file.
using LogFile = std::optional<std::filesystem::path>;

// Node i listens on ports[i] (inbound "in{i}") and leaves through outbound
// "n{i}", which stands at index i of "outbounds" so that an outbound index
// named by the engine's check points at a node. `ports` has one entry per
// node. Never logs.
[[nodiscard]] Json batch_test_config(std::span<const Node> nodes, std::span<const int> ports);

// The working configuration in proxy mode: the mixed port on 127.0.0.1 into
// a urltest group over the nodes, probed at env.health_url.
[[nodiscard]] Json proxy_config(const Environment& env, std::span<const Node> nodes, int port,
                                const LogFile& log_file = std::nullopt,
                                std::string_view interval = URLTEST_INTERVAL);

// The working configuration in TUN mode: the adapter and the mixed port, DNS
// through the pool except for the nodes' own names, and the nodes' own
// addresses routed outside the tunnel so that it cannot loop.
[[nodiscard]] Json tun_config(const Environment& env, std::span<const Node> nodes, int port,
                              const LogFile& log_file = std::nullopt, std::string_view interval = URLTEST_INTERVAL);

// The kill switch: the same port (and in TUN mode the same adapter) as the
// working connection, refusing everything, so that programs are refused
// instead of going out with the real address. Any mode other than MODE_TUN
// is proxy mode.
[[nodiscard]] Json blocking_config(int port, std::string_view mode = MODE_PROXY,
                                   const LogFile& log_file = std::nullopt);

struct ConnectOptions {
  std::string mode{MODE_PROXY};  // MODE_TUN, or anything else for proxy mode
  LogFile log_file;
  std::string interval{URLTEST_INTERVAL};
  // The second hop's WireGuard endpoint object (with its "tag"), whose own
  // detour is "auto": the tunnel then runs through the pool and becomes the
  // final outbound. None, or an empty object, means no second hop.
  std::optional<Json> second_hop;
};

// The working configuration of a connection: tun_config or proxy_config,
// with the second hop applied when one is given.
[[nodiscard]] Json connect_config(const Environment& env, std::span<const Node> nodes, int port,
                                  const ConnectOptions& options = {});

}  // namespace brisvane::engine
