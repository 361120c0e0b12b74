#pragma once
// Proxy settings that are not the desktop's, for tests and the lab: kept in
// memory, or in a file that several processes share (a connect in one,
// its disconnect in the next). A connector is handed a sysproxy::SystemProxy
// over them, as the executable hands one over the desktop's own settings.

#include "core/files.h"
#include "core/json.h"
#include "engine/sysproxy.h"
#include "platform/system_proxy.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace brisvane::testing {

inline Json proxy_settings(std::int64_t enable, std::string server, std::string bypass) {
  Json record = Json::object();
  record["ProxyEnable"] = enable;
  record["ProxyServer"] = std::move(server);
  record["ProxyOverride"] = std::move(bypass);
  return record;
}

inline Json proxy_off() {
  return proxy_settings(0, "", "");
}

// The port of this computer that the settings put in force, read as the
// desktop's own settings are read.
inline std::optional<std::uint16_t> local_port_of(const Json& settings) {
  return sysproxy::local_port(sysproxy::from_json(settings));
}

// Shared by both: the three values, seen by the tests as the JSON record
// the connector keeps; a bypass list is written as it is handed in.
class RecordProxySettings : public platform::ProxySettings {
 public:
  [[nodiscard]] bool settable() const override { return settable_; }
  [[nodiscard]] platform::ProxyValues read() override {
    const std::lock_guard lock(mutex_);
    return sysproxy::from_json(load());
  }
  void write(const platform::ProxyValues& values) override {
    const std::lock_guard lock(mutex_);
    if (failing_) {
      throw std::system_error(std::make_error_code(std::errc::io_error), "настройки прокси не записаны");
    }
    store(sysproxy::to_json(values));
    ++writes_;
  }
  [[nodiscard]] std::string bypass_list(std::string_view windows_form) const override {
    return std::string(windows_form);
  }

  [[nodiscard]] Json record() {
    const std::lock_guard lock(mutex_);
    return load();
  }
  void set(const Json& settings) {
    const std::lock_guard lock(mutex_);
    store(settings);
  }
  void set_settable(bool settable) { settable_ = settable; }
  // Every write fails (as a registry or dconf write may), changing nothing.
  void set_failing(bool failing) {
    const std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  [[nodiscard]] int writes() const { return writes_; }

 protected:
  [[nodiscard]] virtual Json load() = 0;
  virtual void store(const Json& settings) = 0;

 private:
  std::mutex mutex_;
  bool settable_ = true;
  bool failing_ = false;
  int writes_ = 0;
};

class MemoryProxySettings final : public RecordProxySettings {
 public:
  explicit MemoryProxySettings(Json settings = proxy_off()) : settings_(std::move(settings)) {}

 protected:
  [[nodiscard]] Json load() override { return settings_; }
  void store(const Json& settings) override { settings_ = settings; }

 private:
  Json settings_;
};

// Settings in a JSON file; no file reads as switched off.
class FileProxySettings final : public RecordProxySettings {
 public:
  explicit FileProxySettings(std::filesystem::path file) : file_(std::move(file)) {}

 protected:
  [[nodiscard]] Json load() override {
    const std::optional<std::string> text = files::read_file(file_);
    const std::optional<Json> value = text ? parse_json(*text) : std::nullopt;
    return value && value->is_object() ? *value : proxy_off();
  }
  void store(const Json& settings) override { files::write_file(file_, dump_json(settings, JSON_INDENT_2)); }

 private:
  std::filesystem::path file_;
};

// A desktop without proxy settings the application could set: only
// browser-only and TUN connections can be made.
class NoProxySettings final : public platform::ProxySettings {
 public:
  [[nodiscard]] bool settable() const override { return false; }
  [[nodiscard]] platform::ProxyValues read() override { return {}; }
  void write(const platform::ProxyValues& /*values*/) override { throw std::logic_error("no proxy settings to write"); }
  [[nodiscard]] std::string bypass_list(std::string_view windows_form) const override {
    return std::string(windows_form);
  }
};

}  // namespace brisvane::testing
