#pragma once
// What the connection commands need of the desktop, handed in by the
// executable's composition root: the desktop's proxy settings and whether
// this process has administrator rights. Tests and the lab hand in settings
// that are not the desktop's.

#include "engine/connector.h"
#include "engine/sysproxy.h"
#include "platform/system_proxy.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace brisvane::cli {

struct Desktop {
  connector::SystemProxyAccess& system_proxy;
  connector::IsAdmin is_admin;
};

// A desktop without proxy settings the application could set: nothing is
// read or written, and only browser-only and TUN connections can be made.
class NoSystemProxy final : public connector::SystemProxyAccess {
 public:
  [[nodiscard]] bool available() override { return false; }
  [[nodiscard]] Json snapshot() override;
  [[nodiscard]] std::optional<std::uint16_t> local_target() override { return std::nullopt; }
  Json enable(std::string_view host, std::uint16_t port) override;
  void restore(const Json& /*previous*/) override {}
};

// The desktop's own proxy settings (the registry's WinINet values, GNOME's
// settings), with the standard bypass list. Where the desktop has none that
// could be set, enable() changes nothing and says what works instead.
class DesktopSystemProxy final : public connector::SystemProxyAccess {
 public:
  // `settings` must outlive this object.
  explicit DesktopSystemProxy(platform::ProxySettings& settings) : proxy_(settings) {}

  [[nodiscard]] bool available() override { return proxy_.available(); }
  [[nodiscard]] Json snapshot() override;
  [[nodiscard]] std::optional<std::uint16_t> local_target() override { return proxy_.local_target(); }
  Json enable(std::string_view host, std::uint16_t port) override;
  void restore(const Json& previous) override;

 private:
  sysproxy::SystemProxy proxy_;
};

}  // namespace brisvane::cli
