// The parts of Response that need no sockets.

#include "net/response.h"

#include "core/errors.h"
#include "net/charset.h"
#include "core/text.h"

namespace brisvane::net {

// Gives a copy of the value. A header that is present but blank gives an empty string, not
// nullopt.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// Cuts the value at each semicolon and takes the first part named charset. For text/html;
// charset="UTF-8" the part "text/html" has no equals sign and is skipped, and the second gives
// "utf-8".
std::optional<std::string> Response::charset() const {
  const std::optional<std::string> type = header("Content-Type");
  if (!type) {
    return std::nullopt;
  }
  std::string_view rest = *type;
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(';');
    std::string_view param = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    const std::size_t equals = param.find('=');
    if (equals == std::string_view::npos || !text::iequals_ascii(text::strip(param.substr(0, equals)), "charset")) {
      continue;
    }
    std::string_view value = text::strip(param.substr(equals + 1));
    // The size test keeps a lone quote mark from counting as both the opening and the closing one,
    // which would make size() - 2 wrap around.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    value = text::strip(value);
    // An empty charset ends the search; a later charset parameter is not tried.
    if (value.empty()) {
      return std::nullopt;
    }
    return text::ascii_lower(value);
  }
  return std::nullopt;
}

std::string Response::text() const {
  if (const std::optional<std::string> label = charset()) {
    if (const std::optional<Charset> known = find_charset(*label)) {
      return decode_to_utf8(body, *known);
    }
  }
  // The qualifier text:: finds the namespace even inside the method text(), because lookup before
  // :: ignores functions.
  return text::decode_utf8_lossy(body);
}

std::optional<Failure> Response::status_failure() const {
  if (status < 400) {
    return std::nullopt;
  }
  // Status 404 with the reason "Not Found" gives "404 Not Found"; without a reason it is just
  // "404", with no trailing space.
  return Failure{"HttpStatusError", reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason};
}

void Response::raise_for_status() const {
  if (const std::optional<Failure> failure = status_failure()) {
    raise(*failure);
  }
}

}  // namespace brisvane::net
