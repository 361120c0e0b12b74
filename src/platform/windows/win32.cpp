/*
 * Shared helpers that convert between UTF-8 and UTF-16, turn Windows error codes into exceptions
 * and compose command lines. fail() throws a std::system_error in error_category(), whose
 * message() fetches the system's text and narrows it. command_line_of() widens each argument and
 * passes it through quote_argument(), so that the usual Windows parsing splits the line back into
 * the same strings.
 */
#include "platform/windows/win32.h"

#include <algorithm>
#include <climits>

namespace brisvane::platform::win32 {

std::wstring widen(std::string_view text) {
  // The conversion call treats a zero length as an error, so empty text is answered here.
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  // The first call counts, the second fills. The explicit length keeps a closing NUL out of the
  // count: the two bytes of "é" give 1. With no flags set, malformed UTF-8 becomes U+FFFD instead
  // of failing.
  const int count = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(count), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), count);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  // An unpaired surrogate becomes U+FFFD, so a name containing one does not survive the way back
  // through widen().
  const int count = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(count), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), count, nullptr, nullptr);
  return out;
}

namespace {

class WindowsCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "windows"; }
  [[nodiscard]] std::string message(int code) const override {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and writes its address into buffer, hence
    // the cast of a pointer to a pointer. IGNORE_INSERTS leaves marks such as %1 alone, as no
    // arguments are given for them.
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
      text = narrow(std::wstring_view(buffer, length));
    }
    ::LocalFree(buffer);
    // System messages tend to end in a full stop and a line break, which would separate the text
    // from the code added below.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
    if (text.empty()) {
      text = "ошибка Windows";
    }
    // Unsigned, so that a code with the top bit set does not print as negative: -1 appears as
    // 4294967295.
    return text + " (код " + std::to_string(static_cast<unsigned long>(code)) + ")";
  }
  // Lets callers compare with std::errc (no_such_file_or_directory, ...).
  [[nodiscard]] std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return std::errc::no_such_file_or_directory;
      case ERROR_ACCESS_DENIED:
        return std::errc::permission_denied;
      case ERROR_ALREADY_EXISTS:
      case ERROR_FILE_EXISTS:
        return std::errc::file_exists;
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
        return std::errc::device_or_resource_busy;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return std::errc::no_space_on_device;
      case ERROR_DIRECTORY:
        return std::errc::not_a_directory;
      default:
        // Other codes stay in this category and so match no std::errc value.
        return {code, *this};
    }
  }
};

}  // namespace

const std::error_category& error_category() {
  // Categories are compared by address, so there must be just one instance.
  static const WindowsCategory category;
  return category;
}

void fail(const std::string& what, const std::filesystem::path& path) {
  // Call this right after the failed call; if anything may run in between, save the code and use
  // the other overload.
  fail(what, path, ::GetLastError());
}

void fail(const std::string& what, const std::filesystem::path& path, DWORD code) {
  throw std::system_error(static_cast<int>(code), error_category(), what + " " + narrow_path(path));
}

}  // namespace brisvane::platform::win32

namespace brisvane::platform::win32 {

std::wstring quote_argument(std::wstring_view argument) {
  // An empty argument needs quotes or it would vanish from the line. Without blanks or quotes,
  // backslashes are literal and the text goes through unchanged.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out = L"\"";
  // Backslashes are held back until the next character shows whether they need doubling. One
  // before a quote comes out as 1 * 2 + 1 = 3 and the quote; one before a letter stays single; one
  // at the very end becomes two.
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Every backslash before a quote is doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that it stays one.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line_of(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // The program name is read up to the next blank, or between quotes,
  // without backslash escapes.
  const std::wstring& name = program.native();
  // An empty name is quoted too, or the first argument would be taken for the program.
  std::wstring line = name.find_first_of(L" \t") == std::wstring::npos && !name.empty() ? name : L"\"" + name + L"\"";
  for (const std::string& argument : arguments) {
    line += L' ';
    line += quote_argument(widen(argument));
  }
  return line;
}

}  // namespace brisvane::platform::win32
