/*
 * Builds a connection that has been shown to carry traffic, from ranked node results.
 * connect_verified drives the rest: it picks a pool, starts the engine on it, probes the local
 * port, and on failure picks again with the endpoints already tried left out. The set of tried
 * endpoints and the current country live in that call, so nothing carries over to the next one. A
 * stop request surfaces as async::Cancelled, and running out of pools or attempts as
 * ConnectionFailed. The free functions convert between results, status records and what the
 * connector takes.
 */
#include "supervision/watchdog.h"

#include "async/cancelled.h"
#include "core/errors.h"
#include "supervision/locations.h"
#include "supervision/ranker.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <utility>

namespace brisvane::supervision {

namespace {

const logs::Logger& log() {
  static const logs::Logger& logger = logs::get("watchdog");
  return logger;
}

std::string shown_country(const std::string& country) {
  return country.empty() ? "авто" : country;
}

// "1.2.3.4:443 (DE, 120мс), 5.6.7.8:8443 (?, 88мс)".
std::string describe_pool(const std::vector<Result>& pool) {
  std::string text;
  for (const Result& result : pool) {
    if (!text.empty()) {
      text += ", ";
    }
    std::string latency = "?";
    if (result.latency_ms) {
      char number[32];
      // The value is rounded to whole milliseconds for the log, so 119.7 shows as 120; a result
      // without a latency keeps the "?".
      std::snprintf(number, sizeof number, "%.0f", std::nearbyint(*result.latency_ms));
      latency = number;
    }
    text +=
        result.endpoint + " (" + (result.country.empty() ? std::string("?") : result.country) + ", " + latency + "мс)";
  }
  return text;
}

std::string host_of(const std::string& endpoint) {
  const std::size_t colon = endpoint.rfind(':');
  return colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
}

void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) {
    throw async::Cancelled();
  }
}

}  // namespace

std::string country_unavailable_message(std::string_view code) {
  return locations::country_name(code) + ": рабочих узлов нет — подключаю лучшие из других стран";
}

std::vector<Node> pool_nodes(const std::vector<Result>& members) {
  std::vector<Node> nodes;
  nodes.reserve(members.size());
  for (const Result& member : members) {
    try {
      nodes.push_back(member.as_node());
    } catch (const ValueError&) {
      // A cached entry whose node cannot be rebuilt is no member.
    }
  }
  return nodes;
}

std::optional<std::uint16_t> status_port(const Json& status, const char* key) {
  const auto it = status.find(key);
  if (it == status.end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  // Read as 64 bits and checked before narrowing: 70000 cast straight to 16 bits would wrap to
  // 4464 and pass for a real port.
  const auto port = it->get<std::int64_t>();
  if (port <= 0 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::vector<std::string> status_endpoints(const Json& status) {
  std::vector<std::string> endpoints;
  const auto nodes = status.find("nodes");
  if (nodes == status.end() || !nodes->is_array()) {
    return endpoints;
  }
  for (const Json& node : *nodes) {
    // The order matters: contains() has to pass before the const operator[], which must not be
    // used with a missing key. Entries of another shape are passed over, and the rest keep their
    // order.
    if (node.is_object() && node.contains("endpoint") && node["endpoint"].is_string()) {
      endpoints.push_back(node["endpoint"].get<std::string>());
    }
  }
  return endpoints;
}

connector::StartOptions pool_start(std::uint16_t port, const std::string& mode, connector::SystemProxyUse system_proxy,
                                   const std::optional<HopProfile>& hop) {
  connector::StartOptions options;
  options.port = port;
  options.mode = mode;
  options.system_proxy = system_proxy;
  if (hop) {
    options.second_hop = hop->endpoint(engine::TAG_AUTO);
  }
  return options;
}

Watchdog::Watchdog(NodeSource& nodes, connector::Connection& connection, Probe& probe, Clock& clock,
                   ChangeLock& changes)
    : nodes_(nodes), connection_(connection), probe_(probe), clock_(clock), changes_(changes) {}

// Asks for more than it needs because skipped endpoints are filtered out only after ranking. With
// top 8 it ranks up to 32; once two full pools have been tried, 16 of those may be skipped and the
// remaining 16 can still fill a third. The pool may come back shorter than top, or empty.
std::vector<Result> Watchdog::pool_for(const PoolRequest& request, const std::string& country) {
  pipeline::BestRequest best;
  best.prefer = request.prefer;
  best.exclude = request.exclude;
  best.country = country;
  best.results = request.results;
  std::vector<Result> pool;
  for (Result& result : nodes_.best(POOL_DEPTH * request.top, best)) {
    if (pool.size() == request.top) {
      break;
    }
    if (request.skip.contains(result.endpoint) || (request.need_udp && result.udp_ok == false)) {
      continue;
    }
    pool.push_back(std::move(result));
  }
  return pool;
}

Pool Watchdog::pick_pool(const PoolRequest& request) {
  const std::string country = ranker::country_code(request.country);
  if (!country.empty()) {
    std::vector<Result> own = pool_for(request, country);
    if (!own.empty()) {
      return Pool{.members = std::move(own), .left_country = false};
    }
    // Reached also when the country has nodes but all of them are in skip or lack the needed UDP.
    // left_country is set even if this wider search finds nothing, so callers must still check
    // members.
    return Pool{.members = pool_for(request, ""), .left_country = true};
  }
  return Pool{.members = pool_for(request, ""), .left_country = false};
}

bool Watchdog::proxy_alive(std::uint16_t port, Seconds timeout, const std::stop_token& stop) {
  return probe_.proxy_alive(port, timeout, stop);
}

std::string Watchdog::exit_ip(std::uint16_t port, Seconds timeout, const std::stop_token& stop) {
  return probe_.exit_ip(port, timeout, stop);
}

bool Watchdog::via_second_hop(std::uint16_t port, const std::vector<Result>& pool, const std::stop_token& stop) {
  const std::string seen = exit_ip(port, EXIT_TIMEOUT, stop);
  // An unknown exit address proves nothing, so it counts as the hop being down. Returning here
  // also keeps an empty address from matching a member with an empty recorded exit.
  if (seen.empty()) {
    return false;
  }
  for (const Result& member : pool) {
    if (seen == member.exit_ip || seen == host_of(member.endpoint)) {
      return false;
    }
  }
  return true;
}

// The gap comes only between probes, so the first runs at once. With the defaults that is a probe,
// 4 s of waiting and a second probe, each probe given a 12 s timeout. False means either dead
// traffic or a stop, so a caller that cares must look at the token itself.
bool Watchdog::traffic_stable(std::uint16_t port, int checks, Seconds gap, Seconds timeout,
                              const std::stop_token& stop) {
  for (int check = 0; check < checks; ++check) {
    if (check > 0 && !clock_.sleep_for(std::chrono::duration_cast<Clock::Duration>(gap), stop)) {
      return false;
    }
    if (stop.stop_requested() || !proxy_alive(port, timeout, stop)) {
      return false;
    }
  }
  return true;
}

Json Watchdog::connect_verified(const ConnectRequest& request, const std::stop_token& stop) {
  // Held until this function returns or throws, so the choice, the start and the checks form one
  // change for everyone else using the lock. No hold means the wait for it was given up.
  const std::optional<ChangeLock::Hold> turn = changes_.hold(stop);
  if (!turn) {
    throw async::Cancelled();
  }
  const bool system_proxy = request.system_proxy == connector::SystemProxyUse::Set;
  std::string country = ranker::country_code(request.country);
  log().info("подключение: режим=%s порт=%s пул=%s системный_прокси=%s страна=%s", request.mode, request.port,
             request.top, system_proxy, shown_country(country));
  const auto emit = [&request](std::string_view kind, std::string_view message) {
    if (request.on_event) {
      request.on_event(std::string(kind), std::string(message));
    }
  };

  // Candidates: the chosen country's best, then the best of any country.
  std::vector<Result> candidates;
  {
    std::unordered_set<std::string> keys;
    pipeline::BestRequest best;
    best.prefer = request.prefer;
    best.exclude = request.exclude;
    for (const std::string& filter : {country, std::string()}) {
      best.country = filter;
      for (Result& result : nodes_.best(POOL_DEPTH * request.top, best)) {
        // The second pass, over any country, can return the chosen country's nodes again; the key
        // set keeps the first copy of each.
        if (keys.insert(result.key).second) {
          candidates.push_back(std::move(result));
        }
      }
      // Without a country the first pass already covered everything, and a second would repeat the
      // same query.
      if (country.empty()) {
        break;
      }
    }
  }
  // This list serves only the recheck. The pools below are ranked afresh by pick_pool on each
  // attempt.
  if (nodes_.recheck_unmarked(candidates, stop) > 0) {
    emit("checking", CHECKED_CACHE_MESSAGE);
  }

  std::unordered_set<std::string> tried;
  for (int attempt = 1; attempt <= request.attempts; ++attempt) {
    throw_if_stopped(stop);
    const bool last = attempt == request.attempts;
    PoolRequest pick;
    pick.top = request.top;
    pick.prefer = request.prefer;
    pick.exclude = request.exclude;
    pick.country = country;
    pick.skip = tried;
    pick.need_udp = request.second_hop.has_value();
    Pool pool = pick_pool(pick);
    if (pool.left_country) {
      log().warning("в стране %s живых узлов не осталось — беру любые", country);
      emit("country_fallback", country_unavailable_message(country));
      // Later attempts then search any country directly, so the fallback is announced at most once
      // per call.
      country.clear();
    }
    if (pool.members.empty()) {
      log().warning("попытка %s: свободных узлов в кеше не осталось", attempt);
      break;
    }
    // Marked before the start, whatever its outcome, so each attempt gets endpoints that no
    // earlier one used. Members that pool_nodes drops are marked too.
    for (const Result& member : pool.members) {
      tried.insert(member.endpoint);
    }
    log().info("попытка %s: пробую %s", attempt, describe_pool(pool.members));

    const std::vector<Node> nodes = pool_nodes(pool.members);
    Json record =
        connection_.start(nodes, pool_start(request.port, request.mode, request.system_proxy, request.second_hop));

    if (traffic_stable(request.port, STABLE_CHECKS, STABLE_GAP, STABLE_TIMEOUT, stop)) {
      if (request.second_hop && !via_second_hop(request.port, pool.members, stop)) {
        // A stop during the exit lookup can look like a failed hop, so it is ruled out before a
        // retry is announced.
        throw_if_stopped(stop);
        log().warning("попытка %s: второй туннель не поднялся", attempt);
        if (!last) {
          emit("retry", RETRY_SECOND_HOP_MESSAGE);
        }
        continue;
      }
      // A stop that arrives after the checks have passed still cancels the call instead of
      // returning the record.
      throw_if_stopped(stop);
      log().info("подключено, трафик устойчив через пул из %s узлов%s", pool.members.size(),
                 request.second_hop ? " и второй туннель" : "");
      return record;
    }
    throw_if_stopped(stop);
    log().warning("попытка %s: трафик не идёт ни через один узел пула", attempt);
    if (!last) {
      emit("retry", RETRY_MESSAGE);
    }
  }

  (void)connection_.stop();
  log().error("подключиться не удалось, проверено узлов: %s. Прокси снят", tried.size());
  throw ConnectionFailed(std::string(CONNECT_FAILED_MESSAGE));
}

}  // namespace brisvane::supervision
