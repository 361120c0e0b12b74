#include "scan/profile.h"

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

namespace brisvane::profile {

namespace {

// One kind's stored object: its pairs, and whatever else it holds kept aside.
void read_kind(const Json& stored, KindTallies& tallies, scan_files::KeptMembers& kept) {
  if (!stored.is_object()) {
    return;
  }
  tallies.reserve(stored.size());
  for (const auto& [key, pair] : stored.items()) {
    const bool integers =
        pair.is_array() && pair.size() == 2 && pair[0].is_number_integer() && pair[1].is_number_integer();
    const Tally tally = integers ? Tally{pair[0].get<std::int64_t>(), pair[1].get<std::int64_t>()} : Tally{};
    // Other counts would take a rate out of (0, 1) or divide by zero.
    if (!integers || tally.alive < 0 || tally.alive > tally.total) {
      kept.keep(tallies.size(), key, pair);
      continue;
    }
    tallies.emplace_back(key, tally);
  }
}

// The tally of `key`, made [0, 0] when missing: in the place of a kept
// member of that key, else at the end.
Tally& tally_of(KindTallies& tallies, scan_files::KeptMembers& kept, std::string_view key) {
  const auto it =
      std::find_if(tallies.begin(), tallies.end(), [key](const auto& entry) { return entry.first == key; });
  if (it != tallies.end()) {
    return it->second;
  }
  const std::size_t place = kept.take(key).value_or(tallies.size());
  return tallies.emplace(tallies.begin() + static_cast<std::ptrdiff_t>(place), std::string(key), Tally{})->second;
}

std::string_view port_of(std::string_view endpoint) {
  const std::size_t colon = endpoint.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : endpoint.substr(colon + 1);
}

double smoothed_rate(const Tally& tally) {
  return static_cast<double>(tally.alive + 1) / static_cast<double>(tally.total + 2);
}

}  // namespace

NetworkProfile from_text(std::string_view text) {
  const std::optional<Json> root = parse_json(text, OWN_FILE_LIMITS);
  if (!root || !root->is_object()) {
    return {};
  }
  NetworkProfile profile;
  for (std::size_t k = 0; k < KINDS.size(); ++k) {
    if (const auto it = root->find(KINDS[k].second); it != root->end()) {
      read_kind(*it, profile.kinds[k], profile.kept[k]);
    }
  }
  if (const auto it = root->find("updated"); it != root->end() && it->is_number()) {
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
  for (std::size_t k = 0; k < KINDS.size(); ++k) {
    Json tallies = Json::object();
    const KindTallies& counted = profile.kinds[k];
    profile.kept[k].interleave(tallies, counted.size(), [&](std::size_t i) {
      tallies[counted[i].first] = Json::array({counted[i].second.alive, counted[i].second.total});
    });
    root[KINDS[k].second] = std::move(tallies);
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
    const std::array<std::string_view, KINDS.size()> keys = {result.protocol, result.security, result.transport,
                                                              port_of(result.endpoint)};
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].empty()) {
        continue;
      }
      Tally& tally = tally_of(profile.kinds[k], profile.kept[k], keys[k]);
      tally.alive += result.alive ? 1 : 0;
      tally.total += 1;
    }
  }
  profile.updated = clock.wall_seconds();
  save(profile, file);
  return profile;
}

sampling::Scorer scorer(const NetworkProfile& profile) {
  // A sample scores every downloaded node, hundreds of thousands: the three
  // small kinds are searched in place, ports by number. A port key that is
  // not a node's decimal port text can never match one and is left out.
  struct Rates {
    std::array<std::vector<std::pair<std::string, double>>, 3> small;
    std::unordered_map<int, double> port;
  };
  auto rates = std::make_shared<Rates>();  // shared by the scorer's copies
  for (std::size_t k = 0; k < 3; ++k) {
    for (const auto& [key, tally] : profile.kinds[k]) {
      rates->small[k].emplace_back(key, smoothed_rate(tally));
    }
  }
  for (const auto& [key, tally] : profile.of(Kind::Port)) {
    const std::optional<std::int64_t> port = text::is_ascii_digits(key) ? text::parse_int(key) : std::nullopt;
    if (port && *port <= std::numeric_limits<int>::max() && std::to_string(*port) == key) {
      rates->port.emplace(static_cast<int>(*port), smoothed_rate(tally));
    }
  }
  return [rates](const Node& node) {
    const auto rate = [](const std::vector<std::pair<std::string, double>>& table, std::string_view key) {
      for (const auto& [known, value] : table) {
        if (known == key) {
          return value;
        }
      }
      return 0.5;
    };
    const auto port = rates->port.find(node.port);
    const double sum = rate(rates->small[0], node.protocol) + rate(rates->small[1], node.security()) +
                       rate(rates->small[2], node.transport()) + (port == rates->port.end() ? 0.5 : port->second);
    return sum / 4.0;
  };
}

bool has_data(const NetworkProfile& profile, std::int64_t minimum) {
  std::int64_t tested = 0;
  for (const auto& [key, tally] : profile.of(Kind::Protocol)) {
    tested += tally.total;
  }
  return tested >= minimum;
}

std::vector<SummaryRow> summary(const NetworkProfile& profile, Kind kind, std::int64_t minimum) {
  std::vector<SummaryRow> rows;
  for (const auto& [key, tally] : profile.of(kind)) {
    if (tally.total >= minimum) {
      const double rate =
          tally.total > 0 ? static_cast<double>(tally.alive) / static_cast<double>(tally.total) : 0.0;
      rows.push_back({key, tally.alive, tally.total, rate});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const SummaryRow& a, const SummaryRow& b) {
    return a.rate > b.rate || (a.rate == b.rate && a.alive > b.alive);
  });
  return rows;
}

}  // namespace brisvane::profile
