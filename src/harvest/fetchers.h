#pragma once
// The download of every source of a scan at once, parsed into nodes and
// merged without duplicates, with one report entry per source (the list of
// sources itself is sources.h).
//
// Threads: fetch_all runs on the event loop of the coroutine that awaits it
// (async::run_blocking runs it for a blocking caller); parsing runs on a pool
// of PARSE_THREADS threads of the fetch's own (async::offload), so that it
// never holds up the loop's downloads.
// Cancelling the awaiting coroutine ends every download at once and throws
// async::Cancelled; a cancelled fetch reports nothing.

#include "core/endpoints.h"
#include "core/models.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brisvane::net {
class TlsContext;
}  // namespace brisvane::net

namespace brisvane::fetchers {

// User-Agent of every subscription download.
inline constexpr std::string_view UA = endpoints::SUBSCRIPTION_UA;
// Total time allowed for one download (connection, headers and body).
inline constexpr double FETCH_TIMEOUT_S = 20.0;
// Longest subscription body read; a longer one fails with BodyTooLargeError
// instead of growing without bound.
inline constexpr std::size_t MAX_SUBSCRIPTION_BYTES = std::size_t{32} * 1024 * 1024;
// Bodies read, parsed or merged at once (FetchOptions::bodies_in_flight):
// when downloads outrun parsing, the others wait instead of piling up.
inline constexpr std::size_t MAX_BODIES_IN_FLIGHT = 16;
// Lists parsed at once, however many cores there are.
inline constexpr std::size_t PARSE_THREADS = 3;

// One source's entry of the fetch report.
struct SourceReport {
  std::string url;        // as requested
  std::size_t count = 0;  // nodes parsed from its text, duplicates included; 0 when it failed
  std::string error;      // "" on success, else "{kind}: {message}"

  bool operator==(const SourceReport&) const = default;
};
using FetchReport = std::vector<SourceReport>;

struct FetchResult {
  std::vector<Node> nodes;  // unique by Node::key, in order of first occurrence
  FetchReport report;       // one entry per requested URL, in request order
};

// One finished download.
struct Download {
  std::string url;
  std::vector<Node> nodes;
  std::string error;  // "" on success
};

// fetch_all needs nothing of the environment but its TLS trust, so it takes
// this rather than a whole Environment: callers pass
// `{.tls = net::trust_for(env.ca_bundle)}`.
struct FetchOptions {
  std::shared_ptr<net::TlsContext> tls;  // required for https sources
  double timeout_s = FETCH_TIMEOUT_S;    // for each request of a source
  // A source's body is read only under one of these permits, taken when its
  // first bytes arrive and given back once its nodes are merged; one that
  // finds none free leaves the rest of its body unread, waits for one and
  // asks again. 0: no limit.
  std::size_t bodies_in_flight = MAX_BODIES_IN_FLIGHT;
};

// Merges downloads that finish in any order into what merging them in URL
// order gives: the first occurrence of a key, by URL order and then by
// position in its list, wins, with its name and source tag. Only the current
// owner of each key is kept, so memory follows the unique nodes rather than
// every node parsed.
class OrderedMerge {
 public:
  explicit OrderedMerge(std::size_t sources);
  OrderedMerge(OrderedMerge&&) noexcept;
  OrderedMerge& operator=(OrderedMerge&&) noexcept;
  ~OrderedMerge();
  // The download of the source at `index` (its place in the URL list); once per index.
  void add(std::size_t index, Download download);
  // Every source's entry in URL order (never-added ones as empty successes)
  // and the surviving nodes.
  [[nodiscard]] FetchResult finish() &&;

 private:
  struct State;  // the sources' kept nodes, packed, and the owner of each key
  std::unique_ptr<State> state_;
};

// The same for downloads given in URL order.
[[nodiscard]] FetchResult merge_downloads(std::vector<Download> downloads);

// Downloads all URLs at once through one client (User-Agent UA, direct, the
// client's default connection pool), parses each body and merges them in URL
// order. Any failure of a source (bad URL, connection, TLS, time limit,
// status of 400 or above, body over MAX_SUBSCRIPTION_BYTES) becomes its
// report's error text; a source never makes the call fail, only the
// machinery, or a cancellation (async::Cancelled), can.
boost::asio::awaitable<FetchResult> fetch_all(std::vector<std::string> urls, FetchOptions options);

}  // namespace brisvane::fetchers
