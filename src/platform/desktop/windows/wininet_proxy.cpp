// The per-user WinINet proxy settings: three values of the Internet Settings
// key, and the two notices that make running programs read them again.

#include "platform/system_proxy.h"

#include "platform/windows/registry.h"

#include <windows.h>
#include <wininet.h>

#include <optional>
#include <string>

namespace brisvane::platform {

namespace {

constexpr const wchar_t* INTERNET_SETTINGS = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* ENABLE_VALUE = L"ProxyEnable";
constexpr const wchar_t* SERVER_VALUE = L"ProxyServer";
constexpr const wchar_t* OVERRIDE_VALUE = L"ProxyOverride";

// A value missing, empty or of another type reads as off.
std::uint32_t number_of(const registry::Key& key, const wchar_t* name) {
  const std::optional<registry::Value> value = registry::query(key, name);
  return value && value->type == REG_DWORD ? value->number : 0;
}

std::string text_of(const registry::Key& key, const wchar_t* name) {
  const std::optional<registry::Value> value = registry::query(key, name);
  return value && (value->type == REG_SZ || value->type == REG_EXPAND_SZ) ? value->text : std::string();
}

class WinInetProxySettings final : public ProxySettings {
 public:
  [[nodiscard]] bool settable() const override { return true; }

  [[nodiscard]] ProxyValues read() override {
    ProxyValues values;
    const registry::Key key = registry::open_user_key(INTERNET_SETTINGS, KEY_QUERY_VALUE);
    if (!key) {
      return values;
    }
    values.enable = number_of(key, ENABLE_VALUE);
    values.server = text_of(key, SERVER_VALUE);
    values.bypass = text_of(key, OVERRIDE_VALUE);
    return values;
  }

  void write(const ProxyValues& values) override {
    const registry::Key key = registry::open_user_key(INTERNET_SETTINGS, KEY_SET_VALUE);
    if (!key) {
      throw std::system_error(static_cast<int>(ERROR_FILE_NOT_FOUND), std::system_category(),
                              "нет раздела реестра Internet Settings");
    }
    registry::set_number(key, ENABLE_VALUE, values.enable);
    registry::set_text(key, SERVER_VALUE, values.server);
    registry::set_text(key, OVERRIDE_VALUE, values.bypass);
    // Without these, running programs would notice the change only later.
    // Their results do not matter: the values are written either way.
    ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  }

  [[nodiscard]] std::string bypass_list(std::string_view windows_form) const override {
    return std::string(windows_form);
  }
};

}  // namespace

std::unique_ptr<ProxySettings> desktop_proxy_settings() {
  return std::make_unique<WinInetProxySettings>();
}

}  // namespace brisvane::platform
