#pragma once
// Values of the current user's registry hive, for the system proxy and the
// autostart entry. Internal to src/platform/windows/.

#include <windows.h>

#include <optional>
#include <string>

namespace brisvane::platform::registry {

// An open key that closes itself.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY key) : key_(key) {}
  ~Key() {
    if (key_ != nullptr) {
      ::RegCloseKey(key_);
    }
  }
  Key(Key&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  Key& operator=(Key&&) = delete;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  [[nodiscard]] HKEY get() const { return key_; }
  [[nodiscard]] explicit operator bool() const { return key_ != nullptr; }

 private:
  HKEY key_ = nullptr;
};

// HKEY_CURRENT_USER\`path` with `access`; no key when it does not exist.
// Other failures throw std::system_error.
[[nodiscard]] Key open_user_key(const wchar_t* path, REGSAM access);

// What a value holds, as far as a caller of ours cares.
struct Value {
  DWORD type = REG_NONE;
  std::string text;    // REG_SZ and REG_EXPAND_SZ, as UTF-8 without the closing NULs (never expanded)
  DWORD number = 0;    // REG_DWORD
  bool empty = false;  // stored without any data
};
// No value when it does not exist. Other failures throw std::system_error.
[[nodiscard]] std::optional<Value> query(const Key& key, const wchar_t* name);

// Throw std::system_error, naming the value.
void set_number(const Key& key, const wchar_t* name, DWORD number);
void set_text(const Key& key, const wchar_t* name, const std::string& text);

}  // namespace brisvane::platform::registry
