#include "scan/sampling.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace brisvane::sampling {

namespace {

using Index = std::uint32_t;

struct Bucket {
  std::string_view source;
  std::vector<Index> nodes;  // taken from the end
  double weight = 1.0;
};

// Uniform in [0, 1), from the top 53 bits: the same numbers on every
// standard library for the same seed.
double uniform01(std::mt19937_64& random) {
  return static_cast<double>(random() >> 11) * 0x1.0p-53;
}

// Buckets in order of each source's first node, nodes in input order.
// Downloads list a source's nodes together, so the last bucket is tried
// before the map.
std::vector<Bucket> group_by_source(const std::vector<Node>& nodes) {
  std::vector<Bucket> buckets;
  std::unordered_map<std::string_view, std::size_t> bucket_of;
  std::size_t last = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string_view source = nodes[i].source;
    if (buckets.empty() || buckets[last].source != source) {
      const auto [it, added] = bucket_of.try_emplace(source, buckets.size());
      if (added) {
        buckets.push_back({source, {}});
      }
      last = it->second;
    }
    buckets[last].nodes.push_back(static_cast<Index>(i));
  }
  return buckets;
}

// No source gives more than `limit` nodes, so only the end of each ordered
// bucket is ever read: the rest is left unordered.

// The last `keep` places of a uniform shuffle (Fisher-Yates run from the end).
void shuffle_tail(std::vector<Index>& bucket, std::size_t keep, std::mt19937_64& random) {
  const std::size_t n = bucket.size();
  for (std::size_t k = n; k > n - keep; --k) {
    std::uniform_int_distribution<std::size_t> pick(0, k - 1);
    std::swap(bucket[k - 1], bucket[pick(random)]);
  }
  bucket.erase(bucket.begin(), bucket.begin() + static_cast<std::ptrdiff_t>(n - keep));
}

// The `keep` highest keys in ascending order, as a stable sort of the whole
// bucket would leave its end: equal keys keep input order.
void sort_tail(std::vector<Index>& bucket, std::size_t keep, const std::vector<double>& keys) {
  const auto before = [&keys](Index a, Index b) { return keys[a] < keys[b] || (keys[a] == keys[b] && a < b); };
  const auto cut = bucket.end() - static_cast<std::ptrdiff_t>(keep);
  if (cut != bucket.begin()) {
    std::nth_element(bucket.begin(), cut, bucket.end(), before);
  }
  std::sort(cut, bucket.end(), before);
  bucket.erase(bucket.begin(), cut);
}

double weight_of(const SourceWeight& source_weight, std::string_view source) {
  if (!source_weight) {
    return 1.0;
  }
  const double weight = source_weight(source);
  // NaN and infinities would make every quota meaningless; they count as none.
  return std::isfinite(weight) && weight > 0.0 ? weight : 0.0;
}

}  // namespace

std::vector<Node> balanced_sample(std::vector<Node> nodes, int limit, const SampleBias& bias,
                                  std::mt19937_64& random) {
  if (limit <= 0 || nodes.size() <= static_cast<std::size_t>(limit)) {
    return nodes;
  }
  const auto wanted = static_cast<std::size_t>(limit);
  std::vector<Bucket> buckets = group_by_source(nodes);

  if (bias.scorer) {
    std::vector<double> keys(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      keys[i] = (1.0 - bias.explore) * bias.scorer(nodes[i]) + bias.explore * uniform01(random);
    }
    for (Bucket& bucket : buckets) {
      sort_tail(bucket.nodes, std::min(bucket.nodes.size(), wanted), keys);
    }
  } else {
    for (Bucket& bucket : buckets) {
      shuffle_tail(bucket.nodes, std::min(bucket.nodes.size(), wanted), random);
    }
  }

  double total = 0.0;
  for (Bucket& bucket : buckets) {
    bucket.weight = weight_of(bias.source_weight, bucket.source);
    total += bucket.weight;
  }
  if (total == 0.0) {
    total = 1.0;
  }

  std::vector<Node> sample;
  sample.reserve(wanted);
  const auto take = [&](Bucket& bucket) {
    sample.push_back(std::move(nodes[bucket.nodes.back()]));
    bucket.nodes.pop_back();
  };

  for (Bucket& bucket : buckets) {
    const double share = std::floor(static_cast<double>(limit) * bucket.weight / total);
    // Rounded down, the quotas never add up to more than the limit; the
    // room left is a guard against the last bit of a division.
    const std::size_t quota = std::min({bucket.nodes.size(), static_cast<std::size_t>(share), wanted - sample.size()});
    for (std::size_t k = 0; k < quota; ++k) {
      take(bucket);
    }
  }

  std::vector<Bucket*> queues;
  for (Bucket& bucket : buckets) {
    if (!bucket.nodes.empty()) {
      queues.push_back(&bucket);
    }
  }
  std::stable_sort(queues.begin(), queues.end(), [](const Bucket* a, const Bucket* b) { return a->weight > b->weight; });
  while (!queues.empty() && sample.size() < wanted) {
    std::vector<Bucket*> still;
    still.reserve(queues.size());
    for (Bucket* queue : queues) {
      take(*queue);
      if (!queue->nodes.empty()) {
        still.push_back(queue);
      }
      if (sample.size() == wanted) {
        break;
      }
    }
    queues = std::move(still);
  }
  return sample;
}

}  // namespace brisvane::sampling
