// The desktops the connection commands can be handed.

#include "app/cli/desktop.h"

#include <string>

namespace brisvane::cli {

namespace {

connector::SystemProxyUnavailable unavailable(std::uint16_t port) {
  return connector::SystemProxyUnavailable(
      "системный прокси этого рабочего стола настроить нельзя. Подключитесь в режиме «только браузер» "
      "(прокси 127.0.0.1:" +
      std::to_string(port) + ") или в режиме TUN");
}

}  // namespace

Json NoSystemProxy::snapshot() {
  return sysproxy::to_json(sysproxy::Settings{});
}

Json NoSystemProxy::enable(std::string_view /*host*/, std::uint16_t port) {
  throw unavailable(port);
}

Json DesktopSystemProxy::snapshot() {
  return sysproxy::to_json(proxy_.snapshot());
}

Json DesktopSystemProxy::enable(std::string_view host, std::uint16_t port) {
  // Asked first, so that nothing is half-set on a desktop without settings.
  if (!proxy_.available()) {
    throw unavailable(port);
  }
  try {
    return sysproxy::to_json(proxy_.enable(host, port));
  } catch (const sysproxy::SystemProxyUnavailable&) {
    throw unavailable(port);
  }
}

void DesktopSystemProxy::restore(const Json& previous) {
  // The connector hands null or an empty object for "no record of before":
  // the proxy goes off.
  if (previous.is_object() && !previous.empty()) {
    proxy_.restore(sysproxy::from_json(previous));
  } else {
    proxy_.restore();
  }
}

}  // namespace brisvane::cli
