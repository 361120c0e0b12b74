#pragma once
// The order in which tested nodes are used. Ranking is the one place where
// a node's protection and the tester's extra checks change which nodes are
// used: a node without encryption never is, one whose certificate is not
// verified comes after every other live node, and one that failed the
// non-standard-port check comes after those of its class that passed it or
// were not tested for it.
//
// Threads: pure functions of their arguments; the inputs are only read, so
// any number of threads may rank the same shared results at once.

#include "core/models.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::ranker {

// A country code as codes are compared everywhere: ASCII letters upper-cased.
[[nodiscard]] std::string country_code(std::string_view code);

// Latency points (100 at 0 ms, down to 0 at 2000 ms), plus 0.8 a Mbit/s of
// speed up to 60, plus 15 when the result's country is in
// `prefer_countries` (upper-case codes); rounded to one decimal, ties to
// even on the exact double. 0.0 for a dead result or one without latency.
[[nodiscard]] double score(const Result& result, std::span<const std::string> prefer_countries = {});

struct RankOptions {
  // Braced defaults keep GCC 12 quiet about designated initializers that leave members out.
  std::vector<std::string> prefer{};   // country codes given a bonus, any case
  std::vector<std::string> exclude{};  // country codes never used, any case
  std::string country{};               // only this country, any case; "" for any
};

// The usable live results, best first, each a copy with its `score` set:
// dead results, unencrypted ones and those of an excluded country (or, with
// a country filter, of another country) are left out. Order: verified
// before unverified, then the port check not failed before failed, then
// score descending; results equal in all three keep their input order. With
// a country filter, only the locally usable results of that country remain.
[[nodiscard]] std::vector<Result> rank(const std::vector<Result>& results, const RankOptions& options = {});
// The same, moving the kept results out of `results` instead of copying.
[[nodiscard]] std::vector<Result> rank(std::vector<Result>&& results, const RankOptions& options = {});

// The results through which their own country's sites open, order kept:
// those that passed the site check when at least one did, else all but
// those that failed it (a node never checked is kept).
[[nodiscard]] std::vector<Result> locally_usable(std::vector<Result> results);
// The same rule over records held elsewhere.
[[nodiscard]] std::vector<const Result*> locally_usable(std::vector<const Result*> results);

}  // namespace brisvane::ranker
