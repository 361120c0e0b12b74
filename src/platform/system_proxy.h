#pragma once
// The desktop's own proxy settings, seen as three values: whether a proxy
// is on, its server text and its bypass list.
//
// Windows: "ProxyEnable" (REG_DWORD), "ProxyServer" and "ProxyOverride"
// (REG_SZ) of HKCU\Software\Microsoft\Windows\CurrentVersion\Internet
// Settings, and nothing else of that key (automatic configuration and the
// per-connection blobs stay untouched). Writing tells running programs
// (INTERNET_OPTION_SETTINGS_CHANGED, then INTERNET_OPTION_REFRESH).
//
// Linux: GNOME's settings org.gnome.system.proxy through GSettings (dconf),
// which GNOME's own programs, GLib's proxy resolver and the browsers follow:
// - enable: mode "none" 0, "manual" 1, "auto" 2. Only 1 puts the hosts in
//   force; 2 keeps GNOME's automatic configuration (its URL is never
//   touched) through a change and back.
// - server: the http, https and socks hosts and ports. "host:port" when the
//   three are one and the same proxy; otherwise one entry "scheme=host:port"
//   per scheme whose host is set or whose port differs from its default,
//   joined by ";" (a scheme without an entry has its defaults). Hosts are
//   written as they are, IPv6 addresses without brackets, since the port is
//   what follows the last ":". The socks entry is kept because the server
//   text holds per-scheme entries anyway and the engine's port speaks SOCKS
//   too; ftp and the credentials of the http proxy are never touched.
// - bypass: ignore-hosts joined by ";".
// Writing what was read gives GNOME back exactly the settings that were read
// (a host or an ignore-hosts entry with a ";" or a blank in it excepted:
// no proxy host has one). GSettings tells running programs by itself.
//
// Threads: one object may be used from any thread, one call at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brisvane::platform {

struct ProxyValues {
  std::uint32_t enable = 0;
  std::string server;
  std::string bypass;
  friend bool operator==(const ProxyValues&, const ProxyValues&) = default;
};

class ProxySettings {
 public:
  virtual ~ProxySettings() = default;

  // False where this desktop has no proxy settings that can be set (Linux:
  // no GNOME schema, or one whose keys are not the ones known). read() then
  // answers the switched-off values and write() throws.
  [[nodiscard]] virtual bool settable() const = 0;

  // The values as they are. A value that is missing, or stored with another
  // type than its own, reads as switched off: 0 or "". Other failures throw
  // std::system_error.
  [[nodiscard]] virtual ProxyValues read() = 0;

  // Writes all three values. Throws std::system_error: on Windows the values
  // written before the failure stay written; on Linux nothing is written when
  // any key cannot be (locked by the administrator).
  virtual void write(const ProxyValues& values) = 0;

  // A bypass list in the Windows form ("localhost;127.*;<local>") as this
  // desktop writes it. Windows: as it is. GNOME: "a.*", "a.b.*", "a.b.c.*"
  // become the address ranges "a.0.0.0/8" and so on, "127.*" also brings
  // "::1" (Windows leaves the loopback off the proxy by itself), "<local>"
  // (host names without a dot) is left out since GNOME has no such entry,
  // anything else stays as it is.
  [[nodiscard]] virtual std::string bypass_list(std::string_view windows_form) const = 0;
};

// The user's own desktop settings.
[[nodiscard]] std::unique_ptr<ProxySettings> desktop_proxy_settings();

}  // namespace brisvane::platform
