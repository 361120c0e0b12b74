/*
 * Points the desktop's proxy record at a given host and port, puts an earlier record back, and
 * finds out whether a record already leads to a port on this computer. Switching on reads the old
 * record, writes the new one and hands the old one to the caller, who has to keep it: nothing here
 * remembers it between calls. The JSON conversions let that copy be stored and read back later.
 * Looking for a local port narrows the server text from list to entry to digits, and the first
 * entry that passes both the host and the port check wins.
 */
#include "engine/sysproxy.h"

#include <limits>
#include <string>

namespace brisvane::sysproxy {

namespace {

constexpr const char* ENABLE_KEY = "ProxyEnable";
constexpr const char* SERVER_KEY = "ProxyServer";
constexpr const char* OVERRIDE_KEY = "ProxyOverride";

constexpr std::uint32_t PROXY_ON = 1;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so `value` is at most 65535 before the next multiplication and
    // cannot overflow 32 bits, however long the text. "70000" passes at 7000 and is refused at
    // 70000; "0080" gives 80.
    if (value > std::numeric_limits<std::uint16_t>::max()) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> local_entry(std::string_view entry) {
  if (const std::size_t eq = entry.find('='); eq != std::string_view::npos) {
    entry.remove_prefix(eq + 1);
  }
  // The last colon, because an IPv6 host has colons itself: "[::1]:8080" splits into "[::1]" and
  // "8080", and the brackets come off below. A bare "::1" splits into ":" and "1" and is refused
  // as a host.
  const std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = entry.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) {
    host.remove_prefix(1);
  }
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) {
    host.remove_suffix(1);
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    return std::nullopt;
  }
  return port_of(entry.substr(colon + 1));
}

}  // namespace

Json to_json(const Settings& settings) {
  Json record = Json::object();
  record[ENABLE_KEY] = settings.enable;
  record[SERVER_KEY] = settings.server;
  record[OVERRIDE_KEY] = settings.bypass;
  return record;
}

Settings from_json(const Json& record) {
  Settings settings;
  if (!record.is_object()) {
    return settings;
  }
  if (const auto it = record.find(ENABLE_KEY); it != record.end()) {
    // Asked first because is_number_integer() is true for unsigned values too. Both branches read
    // 64 bits and check the range before narrowing: 4294967297 gives 0, where a plain cast would
    // wrap to 1 and read as switched on.
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      settings.enable = value <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(value) : 0;
    } else if (it->is_number_integer()) {
      const auto value = it->get<std::int64_t>();
      settings.enable =
          value >= 0 && value <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(value) : 0;
    }
  }
  if (const auto it = record.find(SERVER_KEY); it != record.end() && it->is_string()) {
    settings.server = it->get<std::string>();
  }
  if (const auto it = record.find(OVERRIDE_KEY); it != record.end() && it->is_string()) {
    settings.bypass = it->get<std::string>();
  }
  return settings;
}

std::optional<std::uint16_t> local_port(const Settings& settings) {
  // Only 1 puts the server in force; GNOME's automatic configuration (2)
  // keeps manual hosts that nobody uses.
  if (settings.enable != PROXY_ON) {
    return std::nullopt;
  }
  const std::string_view server = settings.server;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= server.size(); ++i) {
    if (i < server.size() && server[i] != ';' && !is_space(server[i])) {
      continue;
    }
    if (i > start) {
      if (const std::optional<std::uint16_t> port = local_entry(server.substr(start, i - start))) {
        return port;
      }
    }
    start = i + 1;
  }
  return std::nullopt;
}

SystemProxyUnavailable unavailable_for(std::uint16_t port) {
  return SystemProxyUnavailable(
      "системный прокси этого рабочего стола настроить нельзя. Подключитесь в режиме «только браузер» "
      "(расширение, прокси 127.0.0.1:" +
      std::to_string(port) + ") или в режиме TUN");
}

Settings SystemProxy::snapshot() {
  return desktop_.read();
}

std::optional<std::uint16_t> SystemProxy::local_target() {
  return local_port(snapshot());
}

Settings SystemProxy::enable(std::string_view host, std::uint16_t port, std::string_view bypass) {
  if (!desktop_.settable()) {
    throw unavailable_for(port);
  }
  // Has to be read before the write below; afterwards the desktop would return the new record, and
  // restoring it would leave the proxy on.
  Settings before = snapshot();
  Settings on;
  on.enable = PROXY_ON;
  on.server = std::string(host) + ":" + std::to_string(port);
  on.bypass = desktop_.bypass_list(bypass);
  desktop_.write(on);
  return before;
}

void SystemProxy::restore(const std::optional<Settings>& previous) {
  if (!desktop_.settable()) {
    return;
  }
  desktop_.write(previous.value_or(Settings{}));
}

}  // namespace brisvane::sysproxy
