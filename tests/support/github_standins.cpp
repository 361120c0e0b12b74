/*
 * Turns canned search results, file listings and raw files into routes of one loopback HTTPS
 * server. All searches share one route, which picks its reply from a map by query text, while a
 * listing or raw file gets a route of its own. The calls that take plain data build JSON and pass
 * it to the calls that take a finished reply. One mutex guards the search replies, the query log
 * and the listing delay.
 */
#include "support/github_standins.h"

#include "net/tls.h"
#include "support/test_ca.h"

namespace brisvane::testing {

namespace {

constexpr std::string_view LISTING_PREFIX = "/v1/packages/gh/";
constexpr std::string_view PUSHED_MARK = " pushed:>";

std::string listing_path(const std::string& repo, const std::string& branch) {
  return std::string(LISTING_PREFIX) + repo + "@" + branch;
}

}  // namespace

GithubStandIns::GithubStandIns() : server_(ServerOptions{.transport = Transport::Tls}) {
  server_.route("/search/repositories", [this](const ReceivedRequest& request) { return answer_search(request); });
}

Reply GithubStandIns::answer_search(const ReceivedRequest& request) {
  const std::string q = request.query_param("q").value_or("");
  // Without the mark, find gives npos and the whole text is the key: "cats pushed:>2024" and
  // "cats" look up the same reply.
  const std::string query = q.substr(0, q.find(PUSHED_MARK));
  std::lock_guard lock(mutex_);
  queries_.push_back(q);
  const auto found = searches_.find(query);
  if (found == searches_.end()) {
    return Reply::json(R"({"total_count": 0, "incomplete_results": false, "items": []})");
  }
  return found->second;
}

void GithubStandIns::search(const std::string& query, const std::vector<SearchItem>& items) {
  Json answer = Json::object();
  answer["total_count"] = items.size();
  answer["incomplete_results"] = false;
  answer["items"] = Json::array();
  for (const SearchItem& item : items) {
    Json entry = Json::object();
    // The array's size is read before the entry is added, so ids run 1, 2, 3.
    entry["id"] = answer["items"].size() + 1;
    entry["full_name"] = item.full_name;
    if (item.default_branch) {
      entry["default_branch"] = *item.default_branch;
    }
    answer["items"].push_back(std::move(entry));
  }
  search_reply(query, Reply::json(dump_json(answer)));
}

void GithubStandIns::search_reply(const std::string& query, Reply reply) {
  std::lock_guard lock(mutex_);
  searches_.insert_or_assign(query, std::move(reply));
}

void GithubStandIns::listing(const std::string& repo, const std::string& branch, const std::vector<ListedFile>& files) {
  Json answer = Json::object();
  answer["type"] = "gh";
  answer["name"] = repo;
  answer["version"] = branch;
  answer["default"] = nullptr;
  answer["files"] = Json::array();
  for (const ListedFile& file : files) {
    answer["files"].push_back(Json{{"name", file.name}, {"hash", "x"}, {"size", file.size}});
  }
  listing_reply(repo, branch, Reply::json(dump_json(answer)));
}

void GithubStandIns::listing_reply(const std::string& repo, const std::string& branch, Reply reply) {
  server_.route(listing_path(repo, branch), [this, reply = std::move(reply)](const ReceivedRequest&) {
    // The captured reply is const here, so a copy takes the delay. It is read per request:
    // hold_listings also affects listings set up earlier, and replaces a delay the reply brought
    // along.
    Reply held = reply;
    std::lock_guard lock(mutex_);
    held.delay = listing_delay_;
    return held;
  });
}

void GithubStandIns::raw_file(const std::string& repo, const std::string& branch, const std::string& encoded_path,
                              std::string body) {
  // The encoded path must bring its own leading slash: "alice/subs", "main" and "/sub.txt" give
  // "/alice/subs/main/sub.txt".
  server_.route("/" + repo + "/" + branch + encoded_path, Reply::text(std::move(body)));
}

Environment GithubStandIns::environment() const {
  Environment env = Environment::from_constants(test_ca_bundle());
  env.search_url = server_.url("/search/repositories");
  // The server matches routes without the query, so this still reaches the route from
  // listing_path.
  env.listing_url = server_.url(std::string(LISTING_PREFIX) + "{repo}@{branch}?structure=flat");
  env.raw_url = server_.url("/{repo}/{branch}{path}");
  return env;
}

std::vector<std::string> GithubStandIns::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

int GithubStandIns::listing_requests() const {
  int count = 0;
  for (const ReceivedRequest& request : server_.received()) {
    count += request.path.starts_with(LISTING_PREFIX) ? 1 : 0;
  }
  return count;
}

void GithubStandIns::hold_listings(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  listing_delay_ = delay;
}

}  // namespace brisvane::testing
