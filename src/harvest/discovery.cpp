// The network side of discovery: searches, listings and the cached result.

#include "harvest/discovery.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/logs.h"
#include "core/net/http_client.h"
#include "harvest/tasks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <ctime>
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

}  // namespace

asio::awaitable<std::vector<Repo>> search_repositories(net::HttpClient& client, const Environment& env,
                                                       std::string query) {
  std::string failure;
  try {
    net::Request request = answer_request(search_request_url(env, query, std::time(nullptr)));
    request.headers.emplace_back("Accept", "application/vnd.github+json");
    const net::Response response = co_await client.fetch(std::move(request));
    if (response.status != 200) {
      log().warning("поиск «%s»: HTTP %s", query, response.status);
      co_return std::vector<Repo>{};
    }
    const std::optional<Json> answer = parse_json(response.body);
    if (!answer) {
      throw ValueError("ответ не в формате JSON");
    }
    co_return repos_of_answer(*answer);
  } catch (const std::exception& e) {
    failure = error_text(e);
  }
  log().warning("поиск «%s» не удался: %s", query, failure);
  co_return std::vector<Repo>{};
}

asio::awaitable<std::vector<std::string>> repo_sources(net::HttpClient& client, const Environment& env, Repo repo,
                                                       tasks::AsyncSemaphore& limit) {
  std::optional<Json> answer;
  std::string listing_url = listing_url_of(env, repo);
  {
    tasks::AsyncSemaphore::Permit permit = co_await limit.acquire();
    try {
      const net::Response response = co_await client.fetch(answer_request(std::move(listing_url)));
      if (response.status == 200) {
        answer = parse_json(response.body);
      }
    } catch (const std::exception&) {
      // A listing that fails only shrinks the result.
    }
  }
  std::vector<std::string> urls;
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

asio::awaitable<std::vector<std::string>> discover(const Environment& env) {
  const auto executor = co_await asio::this_coro::executor;
  net::ClientOptions options;
  options.headers = {{"User-Agent", std::string(UA)}};
  options.connector.tls = env.tls;
  net::HttpClient client(executor, std::move(options));

  // One after the other: the search service limits requests per minute.
  std::vector<Repo> repos;
  std::unordered_set<std::string> seen;
  for (std::string_view query : SEARCH_QUERIES) {
    std::vector<Repo> found = co_await search_repositories(client, env, std::string(query));
    for (Repo& repo : found) {
      if (seen.insert(repo.repo).second) {
        repos.push_back(std::move(repo));
      }
    }
  }
  if (repos.size() > MAX_REPOS) {
    repos.resize(MAX_REPOS);
  }
  log().info("поиск: свежих репозиториев %s", repos.size());

  tasks::AsyncSemaphore limit(executor, LISTING_CONCURRENCY);
  std::vector<asio::awaitable<std::vector<std::string>>> listings;
  listings.reserve(repos.size());
  for (Repo& repo : repos) {
    listings.push_back(repo_sources(client, env, std::move(repo), limit));
  }
  std::vector<std::string> urls;
  std::vector<std::vector<std::string>> listed = co_await tasks::gather(std::move(listings));
  for (std::vector<std::string>& found : listed) {
    urls.insert(urls.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  log().info("поиск: кандидатов в подписки %s", urls.size());
  client.close();
  co_return urls;
}

std::vector<std::string> discovered_sources(const Environment& env, CachePolicy policy, const paths::fs::path& file) {
  CachedList cached = load_cached(file);
  if (!cached.urls.empty() && policy == CachePolicy::UseFresh && is_fresh(cached.found_at, wall_seconds())) {
    return std::move(cached.urls);
  }
  asio::io_context loop;
  auto future = asio::co_spawn(loop, discover(env), asio::use_future);
  loop.run();
  std::vector<std::string> found = future.get();
  if (found.empty()) {
    return std::move(cached.urls);
  }
  save_cached(CachedList{found, wall_seconds()}, file);
  return found;
}

}  // namespace brisvane::discovery
