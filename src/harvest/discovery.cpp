// The network side of discovery: searches, listings and the cached result.

#include "harvest/discovery.h"

#include "async/offload.h"
#include "async/run_blocking.h"
#include "async/semaphore.h"
#include "async/task_group.h"
#include "core/logs.h"
#include "net/http_client.h"
#include "net/tls.h"

#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <unordered_set>
#include <utility>

namespace brisvane::discovery {

namespace asio = boost::asio;

namespace {

logs::Logger& log() {
  return logs::get("discovery");
}

net::Request answer_request(std::string url) {
  net::Request request;
  request.url = std::move(url);
  request.timeout_s = REQUEST_TIMEOUT_S;
  request.max_body_bytes = MAX_ANSWER_BYTES;
  return request;
}

// Kept out of the coroutine body: GCC 12 cannot build initializer lists there.
std::string listing_url_of(const Environment& env, const Repo& repo) {
  return expand_url(env.listing_url, {{"repo", repo.repo}, {"branch", repo.branch}});
}

// A JSON answer of up to MAX_ANSWER_BYTES is read on the CPU pool, away from
// the loop that times the other requests.
asio::awaitable<std::optional<Json>> read_json(std::string body) {
  // The lambda takes the body over, so the pool thread works on text that it owns and not on a
  // buffer of the caller's.
  auto read = [body = std::move(body)] { return parse_json(body); };
  std::optional<Json> value = co_await async::offload(std::move(read));
  co_return value;
}

}  // namespace

asio::awaitable<std::vector<Repo>> search_repositories(net::HttpClient& client, const Environment& env,
                                                       std::string query, std::time_t now) {
  net::Request request = answer_request(search_request_url(env, query, now));
  request.headers.emplace_back("Accept", "application/vnd.github+json");
  // try_fetch() hands a failed request back as a value, so one failed search yields an empty list
  // and discover() goes on to the next query.
  Outcome<net::Response> outcome = co_await client.try_fetch(std::move(request));
  if (!outcome) {
    log().warning("поиск «%s» не удался: %s", query, outcome.failure().text());
    co_return std::vector<Repo>{};
  }
  if (outcome->status != 200) {
    log().warning("поиск «%s»: HTTP %s", query, outcome->status);
    co_return std::vector<Repo>{};
  }
  // The body is moved out here; only the status and the other fields of the response may be used
  // after this.
  const std::optional<Json> answer = co_await read_json(std::move(outcome->body));
  if (!answer) {
    log().warning("поиск «%s» не удался: %s", query, "ValueError: ответ не в формате JSON");
    co_return std::vector<Repo>{};
  }
  co_return repos_of_answer(*answer);
}

asio::awaitable<std::vector<std::string>> repo_sources(net::HttpClient& client, const Environment& env, Repo repo,
                                                       async::Semaphore& limit) {
  std::optional<std::string> body;
  {
    async::Semaphore::Permit permit = co_await limit.acquire();
    Outcome<net::Response> outcome = co_await client.try_fetch(answer_request(listing_url_of(env, repo)));
    // A listing that fails only shrinks the result. One over the limit is
    // no passing failure of the service but a repository that lists more
    // than can be read: say so, or its files are missed without a trace.
    if (outcome && outcome->status == 200) {
      body = std::move(outcome->body);
    } else if (!outcome && outcome.failure().kind == "BodyTooLargeError") {
      log().warning("список файлов %s пропущен: %s", repo.repo, outcome.failure().text());
    }
  }
  std::vector<std::string> urls;
  if (!body) {
    co_return urls;
  }
  const std::optional<Json> answer = co_await read_json(std::move(*body));
  if (!answer || !answer->is_object()) {
    co_return urls;
  }
  const auto files = answer->find("files");
  if (files == answer->end()) {
    co_return urls;
  }
  for (const std::string& path : pick_files(*files, FILES_PER_REPO)) {
    if (std::optional<std::string> url = raw_file_url(env, repo, path)) {
      urls.push_back(std::move(*url));
    }
  }
  co_return urls;
}

asio::awaitable<std::vector<std::string>> discover(const Environment& env, const Clock& clock) {
  const auto executor = co_await asio::this_coro::executor;
  net::ClientOptions options;
  options.headers = {{"User-Agent", std::string(UA)}};
  options.connector.tls = net::trust_for(env.ca_bundle);
  net::HttpClient client(executor, std::move(options));
  // Read once for all queries, so they share one "pushed since" date even if midnight passes
  // between two searches.
  const auto now = static_cast<std::time_t>(std::floor(clock.wall_seconds()));

  // One after the other: the search service limits requests per minute.
  std::vector<Repo> repos;
  std::unordered_set<std::string> seen;
  for (std::string_view query : SEARCH_QUERIES) {
    std::vector<Repo> found = co_await search_repositories(client, env, std::string(query), now);
    for (Repo& repo : found) {
      // Merged by full name alone: the first search to name a repository fixes its position and
      // its branch. The set takes a copy of the name, which leaves `repo` whole for the move
      // below.
      if (seen.insert(repo.repo).second) {
        repos.push_back(std::move(repo));
      }
    }
  }
  // Cuts from the end, so earlier queries have priority. Six queries of up to 50 can bring 300
  // repositories; three full ones without overlap make 150 and already use up the 120 places.
  if (repos.size() > MAX_REPOS) {
    repos.resize(MAX_REPOS);
  }
  log().info("поиск: свежих репозиториев %s", repos.size());

  async::Semaphore limit(executor, LISTING_CONCURRENCY);
  std::vector<asio::awaitable<std::vector<std::string>>> listings;
  listings.reserve(repos.size());
  for (Repo& repo : repos) {
    // Calling the coroutine only creates it; an asio awaitable starts when it is awaited, here
    // through gather(). Each one owns its Repo but refers to `client`, `env` and `limit`, so these
    // must stay alive until gather() has finished.
    listings.push_back(repo_sources(client, env, std::move(repo), limit));
  }
  std::vector<std::string> urls;
  std::vector<std::vector<std::string>> listed = co_await async::gather(std::move(listings));
  for (std::vector<std::string>& found : listed) {
    urls.insert(urls.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  log().info("поиск: кандидатов в подписки %s", urls.size());
  client.close();
  co_return urls;
}

std::vector<std::string> discovered_sources(const Environment& env, const Clock& clock, const paths::fs::path& file,
                                            CachePolicy policy, std::stop_token stop) {
  CachedList cached = load_cached(file);
  // An empty cached list never counts as fresh, whatever its age, so it leads to a search. With
  // Refresh the file is still loaded above, because it is the fallback if the search finds
  // nothing.
  if (!cached.urls.empty() && policy == CachePolicy::UseFresh && is_fresh(cached.found_at, clock.wall_seconds())) {
    return std::move(cached.urls);
  }
  // The references handed to the coroutine stay valid because this call blocks until it has ended.
  // A cancellation leaves here as an exception, before the save below.
  std::vector<std::string> found = async::run_blocking(discover(env, clock), std::move(stop));
  // The file keeps its old time, so a stale list is returned now and searched for again on the
  // next call.
  if (found.empty()) {
    return std::move(cached.urls);
  }
  // The clock is read again, so the list's age counts from the end of the search. `found` is
  // copied here because it is also the result.
  save_cached(CachedList{found, clock.wall_seconds()}, file);
  return found;
}

}  // namespace brisvane::discovery
