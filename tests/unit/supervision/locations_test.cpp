// Country names and the locations of a ranked list.

#include "supervision/locations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brisvane::locations {
namespace {

// The key joins the code as given with the latency text, -1 for a missing one, and is built before
// `country` is moved from.
Result in(std::string country, std::optional<double> latency_ms, std::optional<bool> local_ok = std::nullopt) {
  Result result;
  result.key = country + std::to_string(latency_ms.value_or(-1));
  result.alive = true;
  result.country = std::move(country);
  result.latency_ms = latency_ms;
  result.local_ok = local_ok;
  return result;
}

// Lookup ignores case, an empty code gives the automatic choice, and a code outside the table
// comes back in upper case.
TEST(CountryName, AutoTableOrTheCodeItself) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Авто"}, {"gb", "Великобритания"}, {"AE", "ОАЭ"}, {"za", "ЮАР"}, {"Kr", "Южная Корея"},
      {"xx", "XX"}, {"ru1", "RU1"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(country_name(code), name) << code;
  }
}

TEST(ListLocations, GroupedByCountryMostNodesFirstThenBestLatency) {
  EXPECT_TRUE(list_locations({}).empty());
  const std::vector<Result> ranked = {
      in("NL", 80), in("de", 30), in("", 5),    in("DE", 20),           in("NL", 60),
      in("us", 90), in("NL", 70), in("De", 40), in("FR", std::nullopt), in("JP", 100),
  };
  const std::vector<Location> expected = {
      {"DE", "Германия", 3, 20.0}, {"NL", "Нидерланды", 3, 60.0},
      {"FR", "Франция", 1, 0.0},  // a missing latency counts as 0.0
      {"US", "США", 1, 90.0},     // JP ties with US: first seen first
      {"JP", "Япония", 1, 100.0},
  };
  EXPECT_EQ(list_locations(ranked), expected);
}

TEST(ListLocations, EachCountryKeepsOnlyItsLocallyUsableNodes) {
  const std::vector<Result> ranked = {
      in("RU", 10),      in("RU", 20, true),  in("RU", 30, false),
      in("RU", 5, true), in("BY", 50, false),  // its only node failed: no location
      in("KZ", 60),      in("KZ", 70, false),
  };
  const std::vector<Location> expected = {
      {"RU", "Россия", 2, 5.0},
      {"KZ", "Казахстан", 1, 60.0},
  };
  EXPECT_EQ(list_locations(ranked), expected);
}

TEST(ListLocations, SnapshotFormHasItsFourMembersInOrder) {
  const Location location{"DE", "Германия", 3, 20.5};
  EXPECT_EQ(dump_json(location.to_dict()),
            R"({"code": "DE", "name": "Германия", "nodes": 3, "best_latency_ms": 20.5})");
}

}  // namespace
}  // namespace brisvane::locations
