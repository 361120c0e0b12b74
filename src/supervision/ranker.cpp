#include "supervision/ranker.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <type_traits>

namespace brisvane::ranker {

namespace {

constexpr double LATENCY_ZERO_MS = 2000.0;  // latency at which its points reach 0
constexpr double SPEED_PER_MBPS = 0.8;
constexpr double SPEED_CAP = 60.0;  // reached at 75 Mbit/s
constexpr double COUNTRY_BONUS = 15.0;

// One decimal, ties to even, judged on the exact binary value (0.15 is a
// little below a tie and gives 0.1; 12.25 is a tie and gives 12.2): the
// shortest way to that is the exactly rounded decimal text, read back.
double round_tenth(double value) {
  std::array<char, 400> text{};  // any finite double in fixed notation fits
  const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 1);
  if (error != std::errc{}) {
    return value;
  }
  double rounded = value;
  std::from_chars(text.data(), end, rounded);
  return rounded;
}

std::vector<std::string> codes_of(const std::vector<std::string>& codes) {
  std::vector<std::string> upper;
  upper.reserve(codes.size());
  for (const std::string& code : codes) {
    upper.push_back(country_code(code));
  }
  return upper;
}

bool contains(std::span<const std::string> codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

struct Placed {
  std::size_t index;
  double score;
  bool unverified;
  bool ports_failed;
};

// Where each usable result goes, best first.
std::vector<Placed> placement(const std::vector<Result>& results, const RankOptions& options) {
  const std::vector<std::string> prefer = codes_of(options.prefer);
  const std::vector<std::string> exclude = codes_of(options.exclude);
  const std::string only = country_code(options.country);

  std::vector<Placed> placed;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Result& result = results[i];
    if (!result.alive) {
      continue;
    }
    const std::string_view protection = result.protection();
    if (protection == PROTECTION_NONE) {
      continue;
    }
    const std::string country = country_code(result.country);
    if ((!only.empty() && country != only) || (!exclude.empty() && contains(exclude, country))) {
      continue;
    }
    placed.push_back({i, score(result, prefer), protection == PROTECTION_UNVERIFIED,
                      result.ports_ok.has_value() && !*result.ports_ok});
  }
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    if (a.unverified != b.unverified) {
      return !a.unverified;
    }
    if (a.ports_failed != b.ports_failed) {
      return !a.ports_failed;
    }
    return a.score > b.score;
  });

  if (!only.empty()) {
    std::vector<const Result*> kept;
    kept.reserve(placed.size());
    for (const Placed& place : placed) {
      kept.push_back(&results[place.index]);
    }
    kept = locally_usable(std::move(kept));
    // locally_usable keeps order, so the survivors are a subsequence.
    std::size_t next = 0;
    std::erase_if(placed, [&](const Placed& place) {
      if (next < kept.size() && kept[next] == &results[place.index]) {
        ++next;
        return false;
      }
      return true;
    });
  }
  return placed;
}

// Both rank overloads pass a named vector, so Results is deduced as a const or a non-const lvalue
// reference, and that constness alone chooses between copying and moving.
template <typename Results>
std::vector<Result> ranked(Results&& results, const RankOptions& options) {
  const std::vector<Placed> placed = placement(results, options);
  std::vector<Result> out;
  out.reserve(placed.size());
  for (const Placed& place : placed) {
    if constexpr (std::is_const_v<std::remove_reference_t<Results>>) {
      out.push_back(results[place.index]);
    } else {
      // Each index occurs once in placed and the scores are already computed, so nothing reads the
      // element again after the move.
      out.push_back(std::move(results[place.index]));
    }
    out.back().score = place.score;
  }
  return out;
}

bool has_local_pass(const Result& result) {
  return result.local_ok.has_value() && *result.local_ok;
}

bool has_local_fail(const Result& result) {
  return result.local_ok.has_value() && !*result.local_ok;
}

template <typename T, typename Get>
std::vector<T> local_subset(std::vector<T> results, Get get) {
  // Settled before anything is erased, since the rule depends on the whole list: pass, unchecked,
  // fail leaves the pass; unchecked, fail leaves the unchecked one; a list of failures alone
  // becomes empty.
  const bool any_pass = std::any_of(results.begin(), results.end(), [&](const T& r) { return has_local_pass(get(r)); });
  std::erase_if(results, [&](const T& r) { return any_pass ? !has_local_pass(get(r)) : has_local_fail(get(r)); });
  return results;
}

}  // namespace

std::string country_code(std::string_view code) {
  std::string upper(code);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return upper;
}

double score(const Result& result, std::span<const std::string> prefer_countries) {
  if (!result.alive || !result.latency_ms) {
    return 0.0;
  }
  // The clamp keeps a slow node from losing speed points: 3000 ms would give -50 and counts as 0.
  // A preferred node at 500 ms and 50 Mbit/s gets 75 + 40 + 15 = 130.0.
  double points = std::max(0.0, 100.0 * (1.0 - *result.latency_ms / LATENCY_ZERO_MS));
  if (result.speed_mbps && *result.speed_mbps != 0.0) {
    points += std::min(SPEED_CAP, *result.speed_mbps * SPEED_PER_MBPS);
  }
  if (!prefer_countries.empty() && contains(prefer_countries, country_code(result.country))) {
    points += COUNTRY_BONUS;
  }
  return round_tenth(points);
}

std::vector<Result> rank(const std::vector<Result>& results, const RankOptions& options) {
  return ranked(results, options);
}

std::vector<Result> rank(std::vector<Result>&& results, const RankOptions& options) {
  return ranked(results, options);
}

std::vector<Result> locally_usable(std::vector<Result> results) {
  return local_subset(std::move(results), [](const Result& r) -> const Result& { return r; });
}

std::vector<const Result*> locally_usable(std::vector<const Result*> results) {
  return local_subset(std::move(results), [](const Result* r) -> const Result& { return *r; });
}

}  // namespace brisvane::ranker
