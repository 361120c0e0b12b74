#pragma once
// Windows tests only: the current user's registry hive replaced, for this
// process, by a fresh key of its own (RegOverridePredefKey), so that tests
// of the system proxy and of autostart never change the user's real
// settings, under wine or on a real Windows alike.

#include <windows.h>

#include <atomic>
#include <string>
#include <system_error>

namespace brisvane::testing {

class TemporaryUserHive {
 public:
  TemporaryUserHive() {
    static std::atomic<unsigned> counter{0};
    path_ = L"Software\\brisvane-test-hive-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(counter.fetch_add(1));
    check(::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr));
    check(::RegOverridePredefKey(HKEY_CURRENT_USER, key_));
  }
  ~TemporaryUserHive() {
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    ::RegCloseKey(key_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, path_.c_str());
  }
  TemporaryUserHive(const TemporaryUserHive&) = delete;
  TemporaryUserHive& operator=(const TemporaryUserHive&) = delete;

  // Makes `path` (below the temporary hive) and returns it open; the caller closes it.
  [[nodiscard]] static HKEY create(const wchar_t* path) {
    HKEY key = nullptr;
    check(::RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    return key;
  }

 private:
  static void check(LSTATUS status) {
    if (status != ERROR_SUCCESS) {
      throw std::system_error(static_cast<int>(status), std::system_category(), "temporary registry hive");
    }
  }

  std::wstring path_;
  HKEY key_ = nullptr;
};

}  // namespace brisvane::testing
