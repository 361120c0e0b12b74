/*
 * Reduces a ranked result list to one row per exit country and gives country codes their display
 * names. Results are grouped in rank order, each group is cut down to its locally usable results,
 * and a country left with none is dropped before the final sort. Grouping and name lookup both put
 * codes through ranker::country_code, so "de" and "DE" share one group and one table entry.
 */
#include "supervision/locations.h"

#include "supervision/ranker.h"

#include <algorithm>
#include <limits>

namespace brisvane::locations {

// country_name looks codes up by binary search.
static_assert(std::is_sorted(COUNTRY_NAMES.begin(), COUNTRY_NAMES.end()));

std::string country_name(std::string_view code) {
  if (code == AUTO) {
    return "Авто";
  }
  const std::string upper = ranker::country_code(code);
  // For a code the table lacks, lower_bound stops at the next larger entry or at end(), so both
  // checks below are needed: "DD" lands on "DE", fails the equality and is returned as "DD".
  const auto it = std::lower_bound(COUNTRY_NAMES.begin(), COUNTRY_NAMES.end(), upper,
                                   [](const auto& entry, std::string_view wanted) { return entry.first < wanted; });
  return it != COUNTRY_NAMES.end() && it->first == upper ? std::string(it->second) : upper;
}

Json Location::to_dict() const {
  Json object = Json::object();
  object["code"] = code;
  object["name"] = name;
  object["nodes"] = nodes;
  object["best_latency_ms"] = best_latency_ms;
  return object;
}

std::vector<Location> list_locations(const std::vector<Result>& ranked) {
  struct Group {
    std::string code;
    std::vector<const Result*> results;
  };
  std::vector<Group> groups;  // in order of each country's first result
  for (const Result& result : ranked) {
    if (result.country.empty()) {
      continue;
    }
    std::string code = ranker::country_code(result.country);
    auto it = std::find_if(groups.begin(), groups.end(), [&code](const Group& g) { return g.code == code; });
    if (it == groups.end()) {
      it = groups.insert(groups.end(), Group{std::move(code), {}});
    }
    it->results.push_back(&result);
  }

  std::vector<Location> locations;
  for (Group& group : groups) {
    // The site check is judged per country, so a pass in one never discards the unchecked nodes of
    // another. The move empties group.results; only group.code is used after it.
    const std::vector<const Result*> usable = ranker::locally_usable(std::move(group.results));
    if (usable.empty()) {
      continue;
    }
    double best = std::numeric_limits<double>::infinity();
    for (const Result* result : usable) {
      best = std::min(best, result->latency_ms.value_or(0.0));
    }
    locations.push_back({group.code, country_name(group.code), static_cast<int>(usable.size()), best});
  }
  std::stable_sort(locations.begin(), locations.end(), [](const Location& a, const Location& b) {
    return a.nodes != b.nodes ? a.nodes > b.nodes : a.best_latency_ms < b.best_latency_ms;
  });
  return locations;
}

}  // namespace brisvane::locations
