#pragma once
// The settings object with typed reading. The stored object is kept whole
// (keys the defaults lack included) and written back as it is; a value of
// the wrong type reads as the default of its key rather than failing where
// it is used.

#include "core/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace brisvane {

class Settings {
 public:
  Settings();  // the defaults
  explicit Settings(Json values);

  [[nodiscard]] const Json& values() const { return values_; }
  void set(std::string_view key, Json value);

  [[nodiscard]] std::string mode() const;  // "proxy" or "tun"
  [[nodiscard]] int top() const;
  [[nodiscard]] bool auto_rescan() const;
  [[nodiscard]] bool connect_on_start() const;
  [[nodiscard]] bool hint_shown() const;
  [[nodiscard]] std::string interval() const;
  [[nodiscard]] std::vector<std::string> prefer() const;   // country codes
  [[nodiscard]] std::vector<std::string> exclude() const;  // country codes
  [[nodiscard]] std::string location() const;              // upper-case code or ""
  [[nodiscard]] bool discover() const;
  [[nodiscard]] Json last_scan() const;  // an object
  [[nodiscard]] bool kill_switch() const;
  [[nodiscard]] bool double_hop() const;

 private:
  [[nodiscard]] const Json& value_or_default(std::string_view key, Json::value_t type) const;
  [[nodiscard]] bool flag(std::string_view key) const;
  [[nodiscard]] std::string text(std::string_view key) const;

  Json values_;
};

}  // namespace brisvane
