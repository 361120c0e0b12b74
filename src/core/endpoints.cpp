#include "core/endpoints.h"

namespace brisvane {

Environment Environment::from_constants(std::filesystem::path ca_bundle) {
  namespace e = endpoints;
  Environment env;
  env.health_url = e::HEALTH_URL;
  env.ports_check_url = e::PORTS_CHECK_URL;
  env.trace_url = e::TRACE_URL;
  env.speed_url = e::SPEED_URL;
  for (const e::MetaService& service : e::META_ENDPOINTS) {
    env.meta_endpoints.push_back(
        MetaEndpoint{std::string(service.url), std::string(service.address_field), std::string(service.country_field)});
  }
  for (const e::CountrySites& sites : e::LOCAL_SITES) {
    env.local_sites.push_back(LocalSites{std::string(sites.country), {sites.urls.begin(), sites.urls.end()}});
  }
  env.stun_host = e::STUN_SERVER.host;
  env.stun_port = e::STUN_SERVER.port;
  env.search_url = e::SEARCH_URL;
  env.listing_url = e::LISTING_URL;
  env.raw_url = e::RAW_URL;
  env.engine = EnginePin{std::string(e::ENGINE_VERSION), std::string(e::ENGINE_ARCHIVE_URL),
                         std::string(e::ENGINE_ARCHIVE_SHA256), std::string(e::ENGINE_EXE_SHA256)};
#ifndef _WIN32
  env.tun_engine_dir = std::filesystem::path(std::string(e::TUN_ENGINE_DIR));
#endif
  env.warp_api = e::WARP_API;
  env.warp_default_host = e::WARP_DEFAULT_HOST;
  env.default_sources.assign(e::DEFAULT_SOURCES.begin(), e::DEFAULT_SOURCES.end());
  env.retired_sources.assign(e::RETIRED_SOURCES.begin(), e::RETIRED_SOURCES.end());
  env.ca_bundle = std::move(ca_bundle);
  return env;
}

std::span<const std::string> Environment::local_sites_of(std::string_view country) const {
  for (const LocalSites& sites : local_sites) {
    // The match is exact, so "ru" does not find "RU". The returned span borrows from this
    // Environment and is valid only while its list stays unchanged.
    if (sites.country == country) {
      return sites.urls;
    }
  }
  return {};
}

std::string expand_url(std::string_view pattern,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(pattern.size() + 64);
  std::size_t at = 0;
  // One pass from left to right; inserted values are not scanned again, so a value that contains
  // "{path}" stays literal. For "bytes={n}" with n = "500", open is 6 and close is 8: "bytes=" and
  // "500" are appended and `at` becomes 9.
  while (at < pattern.size()) {
    const std::size_t open = pattern.find('{', at);
    if (open == std::string_view::npos) {
      break;
    }
    const std::size_t close = pattern.find('}', open + 1);
    if (close == std::string_view::npos) {
      break;
    }
    out.append(pattern.substr(at, open - at));
    const std::string_view name = pattern.substr(open + 1, close - open - 1);
    bool replaced = false;
    // If a name is given twice, the first pair wins.
    for (const auto& [key, value] : values) {
      if (key == name) {
        out.append(value);
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.append(pattern.substr(open, close - open + 1));
    }
    at = close + 1;
  }
  // Copies what follows the last placeholder, including an unclosed "{" that ended the loop: "a{n"
  // comes out unchanged.
  out.append(pattern.substr(at));
  return out;
}

}  // namespace brisvane
