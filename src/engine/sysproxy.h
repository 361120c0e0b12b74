#pragma once
// The system proxy of proxy mode: the desktop's own proxy settings pointed
// at the engine's local port, and given back afterwards.
//
// The settings are one record of three values, "ProxyEnable" (1 on, 0 off;
// on GNOME also 2, its automatic configuration), "ProxyServer" (a host and
// port joined by ":", or per-scheme entries "scheme=host:port" joined by
// ";") and "ProxyOverride" (the bypass list, entries joined by ";"). The
// connector keeps the record of before in its session file, so a record also
// travels as JSON with exactly those three members. How a desktop stores the
// record is the platform's (platform/system_proxy.h); everything here reads
// and writes it through the ProxySettings handed in.
//
// Threads: no lock; whoever calls (the connector, from the job, health-watch
// or rescan thread) calls one at a time. The values of enable() and
// restore() are separate writes on Windows, not one atomic change.

#include "core/errors.h"
#include "core/json.h"
#include "platform/system_proxy.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace brisvane::sysproxy {

// Written as the bypass list when the proxy goes on: localhost, the loopback,
// the private IPv4 ranges 10/8, 172.16/12 (one entry per second octet) and
// 192.168/16, and plain host names ("<local>") stay off the proxy.
inline constexpr std::string_view DEFAULT_BYPASS =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";

using Settings = platform::ProxyValues;

// The refusal for a connection on `port`: what works instead, with the
// port a browser-only connection would give.
[[nodiscard]] SystemProxyUnavailable unavailable_for(std::uint16_t port);

// {"ProxyEnable": n, "ProxyServer": "...", "ProxyOverride": "..."}.
[[nodiscard]] Json to_json(const Settings& settings);
// The record back from JSON. A member that is missing, or not of its own
// type (an integer of 0..4294967295, a text), reads as off: 0 or "";
// anything but an object reads as the switched-off record.
[[nodiscard]] Settings from_json(const Json& record);

// The port of this computer that the record puts in force: "ProxyEnable" 1
// and the first entry of "ProxyServer" (split at ";" and white space; a
// "scheme=" in front dropped; host and port split at the last ":"; "[" and
// "]" stripped from the host) whose host is exactly 127.0.0.1, localhost or
// ::1 and whose port is a run of decimal digits up to 65535.
[[nodiscard]] std::optional<std::uint16_t> local_port(const Settings& settings);

class SystemProxy {
 public:
  // `desktop` must outlive this object.
  explicit SystemProxy(platform::ProxySettings& desktop) : desktop_(desktop) {}

  // Whether enable() can work on this desktop at all.
  [[nodiscard]] bool available() const { return desktop_.settable(); }

  // The settings in force (the switched-off record where there are none).
  [[nodiscard]] Settings snapshot();

  // local_port() of snapshot().
  [[nodiscard]] std::optional<std::uint16_t> local_target();

  // Switches the proxy on to host:port for every scheme, with `bypass` (in
  // the form above) as its bypass list, and returns the settings in force
  // before, even when those already pointed at this computer. Throws
  // SystemProxyUnavailable, having changed nothing, where the desktop has no
  // settings to set; write failures propagate (std::system_error).
  Settings enable(std::string_view host, std::uint16_t port, std::string_view bypass = DEFAULT_BYPASS);

  // Writes `previous` back; without one the proxy is switched off
  // ("ProxyEnable" 0, both texts empty). Where the desktop has no settings
  // there is no proxy in force to give back, and nothing is done.
  void restore(const std::optional<Settings>& previous = std::nullopt);

 private:
  platform::ProxySettings& desktop_;
};

}  // namespace brisvane::sysproxy
