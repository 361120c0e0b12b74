// Merging downloads: URL order, first occurrence wins, counts before dedup.

#include "harvest/fetchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brisvane::fetchers {
namespace {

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
    return std::vector<Download>{
        {urls[0], {node("9.9.9.9", "a9", urls[0]), node("2.2.2.2", "a2", urls[0])}, ""},
        {urls[1], {node("1.1.1.1", "b1", urls[1]), node("1.1.1.1", "b1 again", urls[1])}, ""},
        {urls[2], {}, "TimeoutError: too slow"},
        {urls[3], {node("2.2.2.2", "d2", urls[3]), node("1.1.1.1", "d1", urls[3]), node("4.4.4.4", "d4", urls[3])}, ""},
    };
  };
  const FetchResult in_order = merge_downloads(downloads());
  EXPECT_EQ(names_of(in_order.nodes), (std::vector<std::string>{"a9", "a2", "b1", "d4"}));

  std::vector<std::size_t> order = {0, 1, 2, 3};
  do {
    OrderedMerge merge(urls.size());
    std::vector<Download> pending = downloads();
    for (std::size_t index : order) {
      merge.add(index, std::move(pending[index]));
    }
    const FetchResult result = std::move(merge).finish();
    const std::string shown = ::testing::PrintToString(order);
    EXPECT_EQ(names_of(result.nodes), names_of(in_order.nodes)) << "completion order " << shown;
    EXPECT_EQ(result.report, in_order.report) << "completion order " << shown;
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(MergeDownloads, OfNothingIsEmpty) {
  const FetchResult result = merge_downloads({});
  EXPECT_TRUE(result.nodes.empty());
  EXPECT_TRUE(result.report.empty());
}

}  // namespace
}  // namespace brisvane::fetchers
