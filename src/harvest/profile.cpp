#include "harvest/profile.h"

#include "core/files.h"
#include "core/json.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>

namespace brisvane::profile {

namespace {

// One malformed pair rejects the whole kind, and from_text then drops the whole profile rather
// than keep part of it.
std::optional<KindTallies> tallies_of(const Json& stored) {
  if (!stored.is_object()) {
    return std::nullopt;
  }
  KindTallies tallies;
  tallies.reserve(stored.size());
  for (const auto& [key, pair] : stored.items()) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer()) {
      return std::nullopt;
    }
    const Tally tally{pair[0].get<std::int64_t>(), pair[1].get<std::int64_t>()};
    // Other counts would take a rate out of (0, 1) or divide by zero.
    if (tally.alive < 0 || tally.alive > tally.total) {
      return std::nullopt;
    }
    tallies.emplace_back(key, tally);
  }
  return tallies;
}

// Finds the key's tally or appends a zero one. The reference points into the vector, so it holds
// only until the next insertion into the same tallies.
Tally& tally_of(KindTallies& tallies, std::string_view key) {
  const auto it =
      std::find_if(tallies.begin(), tallies.end(), [key](const auto& entry) { return entry.first == key; });
  if (it != tallies.end()) {
    return it->second;
  }
  return tallies.emplace_back(std::string(key), Tally{}).second;
}

// Searches from the end, so the colons of an IPv6 address do no harm: "[::1]:443" gives "443".
// Without a colon the result is empty, and update skips it.
std::string_view port_of(std::string_view endpoint) {
  const std::size_t colon = endpoint.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : endpoint.substr(colon + 1);
}

// One imagined success and one imagined failure keep small counts away from 0 and 1: 0 of 0 gives
// 0.5, 3 of 4 gives 4/6.
double smoothed_rate(const Tally& tally) {
  return static_cast<double>(tally.alive + 1) / static_cast<double>(tally.total + 2);
}

}  // namespace

NetworkProfile from_text(std::string_view text) {
  const std::optional<Json> root = parse_json(text);
  if (!root || !root->is_object()) {
    return {};
  }
  NetworkProfile profile;
  for (const auto& [kind, name] : KINDS) {
    const auto it = root->find(name);
    if (it == root->end()) {
      continue;
    }
    std::optional<KindTallies> tallies = tallies_of(*it);
    if (!tallies) {
      return {};
    }
    profile.of(kind) = std::move(*tallies);
  }
  if (const auto it = root->find("updated"); it != root->end()) {
    if (!it->is_number()) {
      return {};
    }
    profile.updated = it->get<double>();
  }
  return profile;
}

NetworkProfile load(const paths::fs::path& file) {
  const std::optional<std::string> bytes = files::read_file(file);
  return bytes ? from_text(*bytes) : NetworkProfile{};
}

std::string to_text(const NetworkProfile& profile) {
  Json root = Json::object();
  for (const auto& [kind, name] : KINDS) {
    Json tallies = Json::object();
    for (const auto& [key, tally] : profile.of(kind)) {
      tallies[key] = Json::array({tally.alive, tally.total});
    }
    root[name] = std::move(tallies);
  }
  root["updated"] = profile.updated;
  return dump_json(root, JSON_INDENT_2);
}

void save(const NetworkProfile& profile, const paths::fs::path& file) {
  files::write_file(file, to_text(profile));
}

NetworkProfile update(const std::vector<Result>& results, const paths::fs::path& file, const Clock& clock) {
  NetworkProfile profile = load(file);
  for (const Result& result : results) {
    // Position k here is also the index into profile.kinds. The views point into `result` and are
    // used only within this pass.
    const std::array<std::string_view, KINDS.size()> keys = {result.protocol, result.security, result.transport,
                                                              port_of(result.endpoint)};
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].empty()) {
        continue;
      }
      Tally& tally = tally_of(profile.kinds[k], keys[k]);
      tally.alive += result.alive ? 1 : 0;
      tally.total += 1;
    }
  }
  profile.updated = clock.wall_seconds();
  save(profile, file);
  return profile;
}

sampling::Scorer scorer(const NetworkProfile& profile) {
  using Rates = std::unordered_map<std::string, double>;
  // Shared, so that copies of the scorer (std::function copies freely) do
  // not copy the tables.
  auto rates = std::make_shared<std::array<Rates, KINDS.size()>>();
  for (std::size_t k = 0; k < KINDS.size(); ++k) {
    for (const auto& [key, tally] : profile.kinds[k]) {
      (*rates)[k].emplace(key, smoothed_rate(tally));
    }
  }
  return [rates](const Node& node) {
    const auto rate = [](const Rates& table, const std::string& key) {
      const auto it = table.find(key);
      return it == table.end() ? 0.5 : it->second;
    };
    const double sum = rate((*rates)[0], node.protocol) + rate((*rates)[1], std::string(node.security())) +
                       rate((*rates)[2], node.transport()) + rate((*rates)[3], std::to_string(node.port));
    return sum / 4.0;
  };
}

bool has_data(const NetworkProfile& profile, std::int64_t minimum) {
  std::int64_t tested = 0;
  // One kind is enough: update counts a result once under each non-empty key, so adding all four
  // would count the same node several times.
  for (const auto& [key, tally] : profile.of(Kind::Protocol)) {
    tested += tally.total;
  }
  return tested >= minimum;
}

std::vector<SummaryRow> summary(const NetworkProfile& profile, Kind kind, std::int64_t minimum) {
  std::vector<SummaryRow> rows;
  for (const auto& [key, tally] : profile.of(kind)) {
    if (tally.total >= minimum) {
      // The plain rate, not the smoothed one: 3 of 4 shows as 0.75. A `minimum` of 0 lets untested
      // rows through, hence the guard against dividing by zero.
      const double rate =
          tally.total > 0 ? static_cast<double>(tally.alive) / static_cast<double>(tally.total) : 0.0;
      rows.push_back({key, tally.alive, tally.total, rate});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const SummaryRow& a, const SummaryRow& b) {
    // With equal rates the larger evidence leads: 5 of 10 comes before 3 of 6.
    return a.rate > b.rate || (a.rate == b.rate && a.alive > b.alive);
  });
  return rows;
}

}  // namespace brisvane::profile
