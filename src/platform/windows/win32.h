#pragma once
// What the Windows implementations share: UTF-8 <-> UTF-16 at the OS
// boundary, Windows error codes as std::system_error with texts in UTF-8,
// and handles that close themselves. Internal to src/platform/windows/.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brisvane::platform::win32 {

// UTF-8 to UTF-16 and back; bytes that are not valid UTF-8 become U+FFFD,
// lone surrogates of a wide text likewise.
[[nodiscard]] std::wstring widen(std::string_view text);
[[nodiscard]] std::string narrow(std::wstring_view text);
[[nodiscard]] inline std::string narrow_path(const std::filesystem::path& path) {
  return narrow(path.native());
}

// Windows error codes (GetLastError) whose message() is the system's own
// text in UTF-8 (FormatMessageW), in the user's language.
[[nodiscard]] const std::error_category& error_category();
[[nodiscard]] inline std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), error_category()};
}
// Throws std::system_error for GetLastError() with "`what` `path`".
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path);
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, DWORD code);

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] explicit operator bool() const { return handle_ != nullptr; }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) {
      ::CloseHandle(handle_);
    }
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace brisvane::platform::win32

namespace brisvane::platform::win32 {

// One argument as the C runtime's and CommandLineToArgvW's rules read it
// back: quoted when it is empty or holds a blank, a tab or a quote, with
// backslashes doubled only where they precede a quote.
[[nodiscard]] std::wstring quote_argument(std::wstring_view argument);
// A whole command line: the program (quoted when it holds a blank; a path
// never holds a quote) followed by the quoted arguments.
[[nodiscard]] std::wstring command_line_of(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments);

}  // namespace brisvane::platform::win32
