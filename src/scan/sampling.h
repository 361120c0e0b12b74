#pragma once
// Balanced sampling: a scan tests only a sample of the thousands of nodes
// the sources offer, and a plain random sample would come mostly from the
// largest lists whatever their quality. The sample is divided among sources
// by their weights rather than their sizes, and within a source nodes are
// ordered by a score with a share of randomness, so that a change in the
// network is still noticed.
//
// Kept apart from the two stores that usually feed it (the source ratings
// give the weights, the network profile the score): it reads no file and
// takes both as plain functions, so any caller can steer it.
//
// Threads: a pure function of its arguments on the calling thread; the
// random generator is the caller's and is advanced.

#include "core/models.h"

#include <functional>
#include <random>
#include <string_view>
#include <vector>

namespace brisvane::sampling {

// Share of randomness in the order within a source.
inline constexpr double EXPLORE = 0.3;

// How likely a node is to work, in (0, 1).
using Scorer = std::function<double(const Node&)>;
// How much of the sample a source deserves; below 0 counts as 0.
using SourceWeight = std::function<double(std::string_view source)>;

struct SampleBias {
  Scorer scorer{};  // none: nodes of a source in uniformly random order
  double explore = EXPLORE;
  SourceWeight source_weight{};  // none: every source weighs 1.0
};

// At most `limit` of `nodes`. With `limit` <= 0 or no more nodes than
// `limit`, the nodes come back unchanged, in their order. Otherwise each
// source (in order of its first node) first gets its quota, the whole part
// of limit x weight / total weight, and then the sources that still have
// nodes give one node each in turn, heaviest first, until the sample is
// full. Within a source, nodes go highest (1 - explore) x score + explore x u
// first, u uniform in [0, 1) drawn once per node, or in random order without
// a scorer. The sample lists the quota picks source by source, then the
// turns.
[[nodiscard]] std::vector<Node> balanced_sample(std::vector<Node> nodes, int limit, const SampleBias& bias,
                                                std::mt19937_64& random);

}  // namespace brisvane::sampling
