/*
 * Answers typed questions about one JSON object of settings. The getters end in value_or_default,
 * which on each call picks the held value or the built-in one from state::default_settings(), so
 * an unusable value is hidden from readers but stays in values_. Both constructors leave values_
 * an object, which set relies on to assign by key.
 */
#include "core/settings.h"

#include "core/state.h"

namespace brisvane {

Settings::Settings() : values_(state::default_settings()) {}

// A non-object is ignored and the defaults stay. An object is taken as given, not merged, since
// missing keys are filled in on reading.
Settings::Settings(Json values) : values_(state::default_settings()) {
  if (values.is_object()) {
    values_ = std::move(values);
  }
}

void Settings::set(std::string_view key, Json value) {
  values_[std::string(key)] = std::move(value);
}

const Json& Settings::value_or_default(std::string_view key, Json::value_t type) const {
  const auto it = values_.find(key);
  if (it != values_.end()) {
    const bool number_wanted = type == Json::value_t::number_integer;
    // A non-negative integer parsed from text has the unsigned type, while the default 8 is
    // signed; is_number_integer accepts both.
    if (it->type() == type || (number_wanted && it->is_number_integer())) {
      return *it;
    }
  }
  // at throws for a key the defaults lack, so a new getter needs an entry there.
  return state::default_settings().at(std::string(key));
}

bool Settings::flag(std::string_view key) const {
  return value_or_default(key, Json::value_t::boolean).get<bool>();
}

std::string Settings::text(std::string_view key) const {
  return value_or_default(key, Json::value_t::string).get<std::string>();
}

std::string Settings::mode() const {
  return text("mode");
}
int Settings::top() const {
  return static_cast<int>(value_or_default("top", Json::value_t::number_integer).get<std::int64_t>());
}
bool Settings::auto_rescan() const {
  return flag("auto_rescan");
}
bool Settings::connect_on_start() const {
  return flag("connect_on_start");
}
bool Settings::hint_shown() const {
  return flag("hint_shown");
}
std::string Settings::interval() const {
  return text("interval");
}
std::vector<std::string> Settings::prefer() const {
  return state::country_codes(text("prefer"));
}
std::vector<std::string> Settings::exclude() const {
  return state::country_codes(text("exclude"));
}
std::string Settings::location() const {
  return text("location");
}
bool Settings::discover() const {
  return flag("discover");
}
Json Settings::last_scan() const {
  return value_or_default("last_scan", Json::value_t::object);
}
bool Settings::kill_switch() const {
  return flag("kill_switch");
}
bool Settings::double_hop() const {
  return flag("double_hop");
}

}  // namespace brisvane
