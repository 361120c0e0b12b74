#pragma once
// Stand-ins for the three services of source discovery, served as routes
// of one loopback HTTPS server: repository search (/search/repositories),
// flat file listings (/v1/packages/gh/{repo}@{branch}) and raw files
// (/{repo}/{branch}{path}). environment() points an Environment at them,
// trusting the test CA.
//
//   testing::GithubStandIns github;
//   github.search("vless subscription", {{"alice/subs", "main"}});
//   github.listing("alice/subs", "main", {{"/sub.txt", 5000}});
//   auto urls = co_await discovery::discover(github.environment());
//
// Threads: configure from the test's thread before or between runs; the
// routes run on the server's thread and read the configuration under a lock.

#include "core/endpoints.h"
#include "core/json.h"
#include "support/http_server.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisvane::testing {

struct SearchItem {
  std::string full_name;
  std::optional<std::string> default_branch;  // none: the member is left out
};

struct ListedFile {
  std::string name;  // begins with "/"
  std::int64_t size = 0;
};

class GithubStandIns {
 public:
  GithubStandIns();
  GithubStandIns(const GithubStandIns&) = delete;
  GithubStandIns& operator=(const GithubStandIns&) = delete;

  // The answer to a query (the "q" text before " pushed:>"). Queries
  // without one get an empty "items" list.
  void search(const std::string& query, const std::vector<SearchItem>& items);
  // Any other reply for a query: an error status, junk, a stall.
  void search_reply(const std::string& query, Reply reply);

  // The "files" of one repository's listing at a branch.
  void listing(const std::string& repo, const std::string& branch, const std::vector<ListedFile>& files);
  void listing_reply(const std::string& repo, const std::string& branch, Reply reply);
  // A raw file at its path as a URL carries it (percent-encoded).
  void raw_file(const std::string& repo, const std::string& branch, const std::string& encoded_path, std::string body);

  // The real environment with search, listing and raw URLs on this server
  // and TLS trust in the test CA.
  [[nodiscard]] Environment environment() const;

  // Every "q" parameter received, decoded, in order.
  [[nodiscard]] std::vector<std::string> queries() const;
  // Listing requests received.
  [[nodiscard]] int listing_requests() const;
  [[nodiscard]] TestHttpServer& server() { return server_; }

  // Listing answers are held back this long, so that concurrent requests
  // overlap and show in the server's peak_connections().
  void hold_listings(std::chrono::milliseconds delay);

 private:
  Reply answer_search(const ReceivedRequest& request);

  TestHttpServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> searches_;
  std::vector<std::string> queries_;
  std::chrono::milliseconds listing_delay_{0};
};

}  // namespace brisvane::testing
