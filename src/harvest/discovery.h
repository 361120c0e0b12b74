#pragma once
// Finding new subscription sources: GitHub's repository search yields
// recently pushed repositories for a fixed set of queries, jsDelivr's flat
// listing gives each repository's files, and a score on name, extension and
// size picks the likely subscription files (discovery_rules.h). The raw-file
// URLs found are cached in discovered.json for a day, and a search that
// finds nothing keeps the previous list in use.
//
// Threads: discover() and its steps run on the event loop of the coroutine
// that awaits them (searches one after the other, listings concurrently);
// cancelling that coroutine ends them at once (async::Cancelled).
// discovered_sources() blocks the calling thread (async::run_blocking). The
// cache file has no lock; only this unit writes it.

#include "core/clock.h"
#include "core/endpoints.h"
#include "harvest/discovery_rules.h"

#include <boost/asio/awaitable.hpp>

#include <stop_token>
#include <string>
#include <vector>

namespace brisvane::net {
class HttpClient;
}  // namespace brisvane::net

namespace brisvane::async {
class Semaphore;
}  // namespace brisvane::async

namespace brisvane::discovery {

// One search; a failed, refused or malformed answer is logged and gives none.
boost::asio::awaitable<std::vector<Repo>> search_repositories(net::HttpClient& client, const Environment& env,
                                                              std::string query, std::time_t now);
// The picked raw-file URLs of one repository, its listing requested while
// holding a permit of `limit`. Any failure gives none.
boost::asio::awaitable<std::vector<std::string>> repo_sources(net::HttpClient& client, const Environment& env,
                                                              Repo repo, async::Semaphore& limit);
// The whole search: URLs found, in repository order, possibly none. `env`
// must outlive the call.
boost::asio::awaitable<std::vector<std::string>> discover(const Environment& env, const Clock& clock);

enum class CachePolicy { UseFresh, Refresh };

// The discovered source URLs: the cached list when it is fresh (and the
// policy allows), else a new search, written to the cache when it found
// anything; when it found nothing, the cached list as it is (stale or
// empty). The cache's age is read on `clock`. Blocks the calling thread; a
// stop requested through `stop` ends the search and throws
// async::Cancelled, with the cache untouched. Failures to write the cache
// reach the caller.
[[nodiscard]] std::vector<std::string> discovered_sources(const Environment& env, const Clock& clock,
                                                          const paths::fs::path& file,
                                                          CachePolicy policy = CachePolicy::UseFresh,
                                                          std::stop_token stop = {});

}  // namespace brisvane::discovery
