/*
 * Opens keys under HKEY_CURRENT_USER and reads or writes their values, with text as UTF-8 towards
 * the caller and UTF-16 in the registry. A Key from open_user_key() is passed to query(),
 * set_number() or set_text(). A missing key or value is an ordinary answer, while other failures
 * throw through fail().
 */
#include "platform/windows/registry.h"

#include "platform/windows/win32.h"

#include <cstring>
#include <system_error>
#include <vector>

namespace brisvane::platform::registry {

namespace {

// Registry calls return their error code directly, so it is passed in and GetLastError plays no
// part.
[[noreturn]] void fail(LSTATUS status, const std::string& what) {
  throw std::system_error(static_cast<int>(status), win32::error_category(), what);
}

}  // namespace

Key open_user_key(const wchar_t* path, REGSAM access) {
  HKEY key = nullptr;
  const LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, access, &key);
  if (status == ERROR_FILE_NOT_FOUND) {
    return Key();
  }
  if (status != ERROR_SUCCESS) {
    fail(status, "не удалось открыть раздел реестра HKCU\\" + win32::narrow(path));
  }
  return Key(key);
}

std::optional<Value> query(const Key& key, const wchar_t* name) {
  Value value;
  std::vector<BYTE> data;
  // The first round has no buffer and learns only the size; the next reads the data. A value that
  // grows in between causes another round, and one without data leaves at once.
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    const LSTATUS status =
        ::RegQueryValueExW(key.get(), name, nullptr, &value.type, data.empty() ? nullptr : data.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND) {
      return std::nullopt;
    }
    if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && data.empty() && size > 0)) {
      data.resize(size + sizeof(wchar_t));  // room for a closing NUL the value may lack
      continue;
    }
    if (status != ERROR_SUCCESS) {
      fail(status, "не удалось прочитать значение реестра " + win32::narrow(name));
    }
    // Cuts the buffer to the bytes read: "ab" with its NUL reports 6, is read into 8 and ends at
    // 6.
    data.resize(size);
    break;
  }
  value.empty = data.empty();
  // A REG_DWORD of another size leaves number at 0.
  if (value.type == REG_DWORD && data.size() == sizeof(DWORD)) {
    std::memcpy(&value.number, data.data(), sizeof value.number);
  } else if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') {
      text.pop_back();
    }
    value.text = win32::narrow(text);
  }
  return value;
}

void set_number(const Key& key, const wchar_t* name, DWORD number) {
  const LSTATUS status =
      ::RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  if (status != ERROR_SUCCESS) {
    fail(status, "не удалось записать значение реестра " + win32::narrow(name));
  }
}

void set_text(const Key& key, const wchar_t* name, const std::string& text) {
  const std::wstring wide = win32::widen(text);
  // The size is in bytes and includes the closing NUL: "ab" is stored as (2 + 1) * 2 = 6 bytes.
  const LSTATUS status = ::RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                                          static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) {
    fail(status, "не удалось записать значение реестра " + win32::narrow(name));
  }
}

}  // namespace brisvane::platform::registry
