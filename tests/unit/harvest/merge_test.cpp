// Merging downloads: URL order, first occurrence wins, counts before dedup.

#include "harvest/fetchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace brisvane::fetchers {
namespace {

// Builds a node in which only the server, name and source vary; protocol, port and password are
// fixed. Two nodes made with the same server are therefore duplicates to the merge even when their
// names differ, which is how the tests below write a repeat.
Node node(const std::string& server, const std::string& name, const std::string& source) {
  Node n;
  n.protocol = "trojan";
  n.server = server;
  n.port = 443;
  n.name = name;
  n.source = source;
  n.outbound = Json{{"type", "trojan"}, {"server", server}, {"server_port", 443}, {"password", "p"}};
  return n;
}

std::vector<std::string> names_of(const std::vector<Node>& nodes) {
  std::vector<std::string> names;
  for (const Node& n : nodes) {
    names.push_back(n.name);
  }
  return names;
}

// Joins name and source so that a wrong winner shows up even when the server is right. "again in
// a" loses to "first" within one list, "renamed in b" loses to "two" across lists.
TEST(MergeDownloads, KeepsUrlOrderAndTheFirstOccurrence) {
  const std::string a = "https://a.example/sub";
  const std::string b = "https://b.example/sub";
  const std::string c = "not a url";
  std::vector<Download> downloads{
      {a, {node("1.1.1.1", "first", a), node("2.2.2.2", "two", a), node("1.1.1.1", "again in a", a)}, ""},
      {c, {}, "InvalidUrlError: not a url"},
      {b, {node("3.3.3.3", "three", b), node("2.2.2.2", "renamed in b", b)}, ""},
      {a, {node("4.4.4.4", "a listed twice", a)}, ""},
  };

  const FetchResult result = merge_downloads(downloads);

  std::vector<std::string> names;
  for (const Node& n : result.nodes) {
    names.push_back(n.name + " @ " + n.source);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"first @ " + a, "two @ " + a, "three @ " + b, "a listed twice @ " + a}));
  // One entry per download, not per distinct URL: a is listed twice and reported twice. Its first
  // count is 3 although only two of those nodes survive, and the failed source keeps its place
  // with 0 nodes and its error.
  EXPECT_EQ(result.report, (FetchReport{
                               {a, 3, ""},
                               {c, 0, "InvalidUrlError: not a url"},
                               {b, 2, ""},
                               {a, 1, ""},
                           }));
}

TEST(OrderedMerge, AnyCompletionOrderGivesTheUrlOrderResult) {
  const std::vector<std::string> urls = {"https://a.example/", "https://b.example/", "https://c.example/",
                                         "https://d.example/"};
  // Servers 1 and 2 appear in several lists and twice within one.
  const auto downloads = [&] {
    // Built anew on each call, because the loop below moves the downloads out while merging.
    return std::vector<Download>{
        {urls[0], {node("9.9.9.9", "a9", urls[0]), node("2.2.2.2", "a2", urls[0])}, ""},
        {urls[1], {node("1.1.1.1", "b1", urls[1]), node("1.1.1.1", "b1 again", urls[1])}, ""},
        {urls[2], {}, "TimeoutError: too slow"},
        {urls[3], {node("2.2.2.2", "d2", urls[3]), node("1.1.1.1", "d1", urls[3]), node("4.4.4.4", "d4", urls[3])}, ""},
    };
  };
  const FetchResult in_order = merge_downloads(downloads());
  // d2 and d1 lose to a2 and b1 from earlier URLs, so the last list adds only d4.
  EXPECT_EQ(names_of(in_order.nodes), (std::vector<std::string>{"a9", "a2", "b1", "d4"}));

  // Must start sorted: next_permutation returns false on wrapping back to ascending order, so the
  // loop covers all 24 orders. When index 3 arrives first, d2 is seen before a2 and must still
  // give way to it.
  std::vector<std::size_t> order = {0, 1, 2, 3};
  do {
    OrderedMerge merge(urls.size());
    std::vector<Download> pending = downloads();
    for (std::size_t index : order) {
      merge.add(index, std::move(pending[index]));
    }
    // finish() is called on an rvalue and uses the merge up, hence a new OrderedMerge for each
    // order.
    const FetchResult result = std::move(merge).finish();
    const std::string shown = ::testing::PrintToString(order);
    EXPECT_EQ(names_of(result.nodes), names_of(in_order.nodes)) << "completion order " << shown;
    EXPECT_EQ(result.report, in_order.report) << "completion order " << shown;
  } while (std::next_permutation(order.begin(), order.end()));
}

// Many sources sharing servers, merged in a scrambled completion order,
// against the plain reading of the rule: walk the sources in URL order and
// keep the first node of each key. Every field of each winner must come out
// as it went in, whatever its size (long names, odd ports, a node whose
// source differs from its list's).
TEST(OrderedMerge, KeepsEveryFieldOfTheWinners) {
  constexpr std::size_t SOURCES = 40;
  // A fixed seed gives the same data on every run. It must not be zero, since xorshift would then
  // yield only zeros.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto random = [&state](std::uint64_t limit) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % limit;
  };
  std::vector<Download> downloads;
  for (std::size_t i = 0; i < SOURCES; ++i) {
    const std::string url = "https://list" + std::to_string(i) + ".example/sub";
    // Sources 5, 18 and 31 fail and carry no nodes.
    Download download{url, {}, i % 13 == 5 ? "TimeoutError: slow" : ""};
    const std::size_t count = download.error.empty() ? random(300) : 0;
    for (std::size_t j = 0; j < count; ++j) {
      // 2,000 servers among 40 lists of up to 300: most keys recur.
      Node n = node("10.0." + std::to_string(random(2000)), "", url);
      n.name = std::string(random(3) == 0 ? 200 : 5, 'a' + static_cast<char>(j % 26)) + std::to_string(i);
      // About a third of the ports are -1, the rest 0..69999, so some exceed 65535. The outbound
      // still says 443 from node(), so the two must be carried separately.
      n.port = static_cast<int>(random(3)) == 0 ? -1 : static_cast<int>(random(70000));
      if (j % 50 == 7) {
        n.source = "";
      }
      download.nodes.push_back(std::move(n));
    }
    downloads.push_back(std::move(download));
  }

  std::vector<Node> expected;
  std::set<std::string> seen;
  for (const Download& download : downloads) {
    for (const Node& n : download.nodes) {
      if (seen.insert(n.key()).second) {
        expected.push_back(n);
      }
    }
  }
  ASSERT_GT(expected.size(), 1000u);  // enough keys for the table to grow several times

  std::vector<std::size_t> order(SOURCES);
  for (std::size_t i = 0; i < SOURCES; ++i) {
    order[i] = i;
  }
  // Fisher-Yates shuffle: random(i + 1) gives 0..i, so an element may stay where it is.
  for (std::size_t i = SOURCES - 1; i > 0; --i) {
    std::swap(order[i], order[random(i + 1)]);
  }
  OrderedMerge merge(SOURCES);
  // A copy, because the report check at the end still needs the node counts of the originals.
  std::vector<Download> pending = downloads;
  for (std::size_t index : order) {
    merge.add(index, std::move(pending[index]));
  }
  const FetchResult result = std::move(merge).finish();
  EXPECT_EQ(result.nodes, expected);
  // Stops here on a size mismatch, so the loop below can't index past the report.
  ASSERT_EQ(result.report.size(), SOURCES);
  for (std::size_t i = 0; i < SOURCES; ++i) {
    EXPECT_EQ(result.report[i], (SourceReport{downloads[i].url, downloads[i].nodes.size(), downloads[i].error}));
  }
}

TEST(MergeDownloads, OfNothingIsEmpty) {
  const FetchResult result = merge_downloads({});
  EXPECT_TRUE(result.nodes.empty());
  EXPECT_TRUE(result.report.empty());
}

}  // namespace
}  // namespace brisvane::fetchers
