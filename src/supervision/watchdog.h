#pragma once
// Verified connect, and the small steps the health watch and the scheduler
// share with it: the pool choice with its fall-back to other countries, the
// stability check and the second hop's check. An engine opens its port
// whatever its nodes do, so a connection counts as made only once real
// traffic has passed twice through the local proxy; otherwise the next pool
// of untried nodes is tried, a few times, and then the connection is taken
// down.
//
// Logger "brisvane.watchdog".
//
// Threads: a Watchdog keeps no state between calls; any number of threads
// may use one at once. connect_verified holds the change lock for its whole
// run.

#include "core/clock.h"
#include "core/models.h"
#include "engine/connector.h"
#include "engine/second_hop.h"
#include "supervision/change_lock.h"
#include "supervision/events.h"
#include "supervision/node_source.h"
#include "supervision/probes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

namespace brisvane::supervision {

using HopProfile = engine::second_hop::Profile;

inline constexpr std::size_t DEFAULT_TOP = 8;
inline constexpr int DEFAULT_ATTEMPTS = 3;
// Only the best POOL_DEPTH × top ranked results are ever considered for a pool.
inline constexpr std::size_t POOL_DEPTH = 4;
inline constexpr int STABLE_CHECKS = 2;
inline constexpr Seconds STABLE_GAP{4.0};
inline constexpr Seconds STABLE_TIMEOUT{12.0};

inline constexpr std::string_view CHECKED_CACHE_MESSAGE = "Проверил узлы из кеша на порты и доступ к сайтам";
inline constexpr std::string_view RETRY_SECOND_HOP_MESSAGE =
    "Второй туннель не поднялся через эти узлы — пробую другие...";
inline constexpr std::string_view RETRY_MESSAGE = "Узлы не пропускают трафик — пробую другие...";
inline constexpr std::string_view CONNECT_FAILED_MESSAGE =
    "ни один узел не пропускает трафик — узлы в кеше устарели, пересканируй";

// "{country name}: рабочих узлов нет — подключаю лучшие из других стран".
[[nodiscard]] std::string country_unavailable_message(std::string_view code);

struct PoolRequest {
  std::size_t top = DEFAULT_TOP;
  std::vector<std::string> prefer{};
  std::vector<std::string> exclude{};
  std::string country{};                         // "" for any
  std::unordered_set<std::string> skip{};        // endpoints never taken
  std::optional<std::vector<Result>> results{};  // none: the results cache
  bool need_udp = false;                         // drop results whose udp_ok is false
};

struct Pool {
  std::vector<Result> members;
  bool left_country = false;  // the chosen country had none: these are of any country
};

struct ConnectRequest {
  std::size_t top = DEFAULT_TOP;
  std::vector<std::string> prefer{};
  std::vector<std::string> exclude{};
  std::uint16_t port = connector::DEFAULT_PORT;
  std::string mode{engine::MODE_PROXY};
  connector::SystemProxyUse system_proxy = connector::SystemProxyUse::Set;
  int attempts = DEFAULT_ATTEMPTS;
  EventCb on_event{};  // not guarded: what it throws leaves connect_verified
  std::string country{};
  std::optional<HopProfile> second_hop{};
};

// The pool's members in pool order, as the connector takes them; members
// whose node cannot be rebuilt are left out.
[[nodiscard]] std::vector<Node> pool_nodes(const std::vector<Result>& members);

// Members of a connector status read defensively (a hand-edited record of
// another shape reads as missing): a port member (1-65535), and the
// endpoints of "nodes" in pool order.
[[nodiscard]] std::optional<std::uint16_t> status_port(const Json& status, const char* key);
[[nodiscard]] std::vector<std::string> status_endpoints(const Json& status);

// How a pool is started: on `port` in `mode`, with the second hop's
// endpoint (dialled through the pool's automatic selector) when there is one.
[[nodiscard]] connector::StartOptions pool_start(std::uint16_t port, const std::string& mode,
                                                 connector::SystemProxyUse system_proxy,
                                                 const std::optional<HopProfile>& hop);

class Watchdog {
 public:
  // Everything given must outlive the watchdog.
  Watchdog(NodeSource& nodes, connector::Connection& connection, Probe& probe, Clock& clock, ChangeLock& changes);

  [[nodiscard]] Pool pick_pool(const PoolRequest& request);
  bool proxy_alive(std::uint16_t port, Seconds timeout = ALIVE_TIMEOUT, const std::stop_token& stop = {});
  std::string exit_ip(std::uint16_t port, Seconds timeout = EXIT_TIMEOUT, const std::stop_token& stop = {});
  // Traffic leaves neither through a pool member's recorded exit nor
  // through its server's address.
  bool via_second_hop(std::uint16_t port, const std::vector<Result>& pool, const std::stop_token& stop = {});
  // `checks` liveness probes, `gap` apart; false at the first that fails
  // (and when stopped).
  bool traffic_stable(std::uint16_t port, int checks = STABLE_CHECKS, Seconds gap = STABLE_GAP,
                      Seconds timeout = STABLE_TIMEOUT, const std::stop_token& stop = {});

  // Connects through the best pool that passes traffic and returns the
  // session record. Throws ConnectionFailed (the connection stopped, the
  // system proxy given back) when no pool does within the attempts or the
  // cache has no untried node left; what the connector, the engine's path
  // and the final stop throw passes through; async::Cancelled when stopped
  // (the connection is then left as the last start made it).
  Json connect_verified(const ConnectRequest& request, const std::stop_token& stop = {});

  [[nodiscard]] NodeSource& nodes() { return nodes_; }
  [[nodiscard]] connector::Connection& connection() { return connection_; }
  [[nodiscard]] Clock& clock() { return clock_; }
  [[nodiscard]] ChangeLock& changes() { return changes_; }

 private:
  std::vector<Result> pool_for(const PoolRequest& request, const std::string& country);

  NodeSource& nodes_;
  connector::Connection& connection_;
  Probe& probe_;
  Clock& clock_;
  ChangeLock& changes_;
};

}  // namespace brisvane::supervision
