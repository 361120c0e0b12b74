// Balanced sampling with a seeded generator: quotas by weight, the rotation
// that fills the rest, the order within a source, and the inputs it must
// survive.

#include "scan/sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace brisvane::sampling {
namespace {

// `count` nodes of `source`, named source + "#" + position.
void add_nodes(std::vector<Node>& nodes, const std::string& source, int count) {
  for (int i = 0; i < count; ++i) {
    Node node;
    node.protocol = "trojan";
    node.server = "203.0.113.1";
    node.port = 1000 + i;
    node.name = source + "#" + std::to_string(i);
    node.source = source;
    nodes.push_back(std::move(node));
  }
}

std::vector<std::string> sources_of(const std::vector<Node>& nodes) {
  std::vector<std::string> sources;
  for (const Node& node : nodes) {
    sources.emplace_back(node.source.view());
  }
  return sources;
}

std::map<std::string, int> counts_of(const std::vector<Node>& nodes) {
  std::map<std::string, int> counts;
  for (const Node& node : nodes) {
    ++counts[std::string(node.source.view())];
  }
  return counts;
}

SourceWeight weights(std::map<std::string, double> table) {
  return [table = std::move(table)](std::string_view source) { return table.at(std::string(source)); };
}

TEST(BalancedSample, NothingToChooseReturnsTheInputUnchanged) {
  std::vector<Node> nodes;
  add_nodes(nodes, "b", 3);
  add_nodes(nodes, "a", 2);
  std::mt19937_64 random(1);
  for (const int limit : {0, -5, 5, 6}) {
    EXPECT_EQ(balanced_sample(nodes, limit, {}, random), nodes) << limit;
  }
}

TEST(BalancedSample, QuotasFollowWeightsNotSizes) {
  std::vector<Node> nodes;
  add_nodes(nodes, "big", 900);
  add_nodes(nodes, "small", 100);
  std::mt19937_64 random(7);

  const std::vector<Node> even = balanced_sample(nodes, 200, {}, random);
  EXPECT_EQ(counts_of(even), (std::map<std::string, int>{{"big", 100}, {"small", 100}}));

  const std::vector<Node> weighted =
      balanced_sample(nodes, 200, {.source_weight = weights({{"big", 0.3}, {"small", 0.1}})}, random);
  std::vector<std::string> expected(150, "big");
  expected.resize(200, "small");
  EXPECT_EQ(sources_of(weighted), expected);  // quota picks bucket by bucket
}

TEST(BalancedSample, RotationFillsTheRestHeaviestFirst) {
  struct Case {
    const char* name;
    int a_nodes;
    std::map<std::string, double> weights;
    int limit;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Quotas 3, 3, 3; the tenth node from the first bucket with nodes left.
      {"equal weights", 4, {{"a", 1}, {"b", 1}, {"c", 1}}, 10, {"a", "a", "a", "b", "b", "b", "c", "c", "c", "a"}},
      // a: quota 3 but only 2 nodes; b 3; c 6; the turns go c, then b.
      {"small source leaves its quota to the others",
       2,
       {{"a", 1}, {"b", 1}, {"c", 2}},
       13,
       {"a", "a", "b", "b", "b", "c", "c", "c", "c", "c", "c", "c", "b"}},
      // No weight at all: every quota 0, all in turns in bucket order.
      {"zero and negative weights", 2, {{"a", 0}, {"b", -1}, {"c", 0}}, 5, {"a", "b", "c", "a", "b"}},
      {"a weight that is no number counts as 0",
       2,
       {{"a", std::nan("")}, {"b", 1}, {"c", 1}},
       6,
       {"b", "b", "b", "c", "c", "c"}},
  };
  for (const Case& c : cases) {
    std::vector<Node> nodes;
    add_nodes(nodes, "a", c.a_nodes);
    add_nodes(nodes, "b", 10);
    add_nodes(nodes, "c", 10);
    std::mt19937_64 random(3);
    EXPECT_EQ(sources_of(balanced_sample(nodes, c.limit, {.source_weight = weights(c.weights)}, random)), c.expected)
        << c.name;
  }
}

TEST(BalancedSample, ASourceIsGroupedWhereverItsNodesStand) {
  std::vector<Node> nodes;
  add_nodes(nodes, "a", 2);
  add_nodes(nodes, "b", 2);
  add_nodes(nodes, "a", 2);
  std::mt19937_64 random(5);
  // Buckets a (4 nodes) and b (2): quotas 2 and 2, then a again.
  EXPECT_EQ(sources_of(balanced_sample(nodes, 5, {}, random)), (std::vector<std::string>{"a", "a", "b", "b", "a"}));
}

TEST(BalancedSample, WithinASourceTheHighestScoresGoFirst) {
  std::vector<Node> nodes;
  add_nodes(nodes, "a", 6);
  const std::vector<double> scores = {0.1, 0.9, 0.5, 0.9, 0.3, 0.2};
  const Scorer scorer = [&scores](const Node& node) { return scores[static_cast<std::size_t>(node.port - 1000)]; };
  std::mt19937_64 random(11);
  std::vector<std::string> names;
  for (const Node& node : balanced_sample(nodes, 4, {.scorer = scorer, .explore = 0.0}, random)) {
    names.push_back(node.name);
  }
  // Equal scores: the later node first, as a stable ascending sort taken from its end.
  EXPECT_EQ(names, (std::vector<std::string>{"a#3", "a#1", "a#2", "a#4"}));

  // With exploration (0.3) close scores may change places, but a node whose
  // highest key is below the lowest key of both 0.9 nodes never makes the top two.
  for (int run = 0; run < 200; ++run) {
    for (const Node& node : balanced_sample(nodes, 2, {.scorer = scorer}, random)) {
      EXPECT_TRUE(node.name != "a#0" && node.name != "a#4" && node.name != "a#5") << node.name;
    }
  }
}

TEST(BalancedSample, WithoutAScorerEveryNodeIsEquallyLikely) {
  std::vector<Node> nodes;
  add_nodes(nodes, "a", 5);
  std::mt19937_64 random(2024);
  std::map<std::string, int> picked;
  constexpr int RUNS = 5000;
  for (int run = 0; run < RUNS; ++run) {
    ++picked[balanced_sample(nodes, 1, {}, random).front().name];
  }
  ASSERT_EQ(picked.size(), 5u);
  for (const auto& [name, count] : picked) {
    EXPECT_NEAR(count, RUNS / 5, 120) << name;  // about 4 standard deviations
  }
}

}  // namespace
}  // namespace brisvane::sampling
