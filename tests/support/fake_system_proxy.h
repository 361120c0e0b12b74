#pragma once
// Proxy settings that are not the desktop's, for tests and the lab: kept in
// memory, or in a file that several processes share (a connect in one,
// its disconnect in the next). Both read "ProxyServer" as the desktop's
// settings are read, so that local_target() finds the same ports.

#include "core/files.h"
#include "core/json.h"
#include "engine/connector.h"
#include "engine/sysproxy.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brisvane::testing {

inline constexpr std::string_view TEST_BYPASS = "localhost;127.*;<local>";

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

// Shared by both: the record's three members, a missing one as "off".
class RecordSystemProxy : public connector::SystemProxyAccess {
 public:
  [[nodiscard]] bool available() override { return available_; }
  [[nodiscard]] Json snapshot() override {
    const std::lock_guard lock(mutex_);
    return read();
  }
  [[nodiscard]] std::optional<std::uint16_t> local_target() override { return local_port_of(snapshot()); }
  Json enable(std::string_view host, std::uint16_t port) override {
    const std::lock_guard lock(mutex_);
    Json before = read();
    write(proxy_settings(1, std::string(host) + ":" + std::to_string(port), std::string(TEST_BYPASS)));
    ++writes_;
    return before;
  }
  void restore(const Json& previous) override {
    const std::lock_guard lock(mutex_);
    write(previous.is_object() && !previous.empty() ? previous : proxy_off());
    ++writes_;
  }

  void set(const Json& settings) {
    const std::lock_guard lock(mutex_);
    write(settings);
  }
  void set_available(bool available) { available_ = available; }
  [[nodiscard]] int writes() const { return writes_; }

 protected:
  [[nodiscard]] virtual Json read() = 0;
  virtual void write(const Json& settings) = 0;

 private:
  std::mutex mutex_;
  bool available_ = true;
  int writes_ = 0;
};

class MemorySystemProxy final : public RecordSystemProxy {
 public:
  explicit MemorySystemProxy(Json settings = proxy_off()) : settings_(std::move(settings)) {}

 protected:
  [[nodiscard]] Json read() override { return settings_; }
  void write(const Json& settings) override { settings_ = settings; }

 private:
  Json settings_;
};

// Settings in a JSON file; no file reads as switched off.
class FileSystemProxy final : public RecordSystemProxy {
 public:
  explicit FileSystemProxy(std::filesystem::path file) : file_(std::move(file)) {}

 protected:
  [[nodiscard]] Json read() override {
    const std::optional<std::string> text = files::read_file(file_);
    const std::optional<Json> value = text ? parse_json(*text) : std::nullopt;
    return value && value->is_object() ? *value : proxy_off();
  }
  void write(const Json& settings) override { files::write_file(file_, dump_json(settings, JSON_INDENT_2)); }

 private:
  std::filesystem::path file_;
};

}  // namespace brisvane::testing
