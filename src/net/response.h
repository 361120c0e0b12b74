#pragma once
// An HTTP answer as the client hands it over, and what callers read of it.

#include "core/failure.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;  // raw bytes; empty when the body was handed over in pieces, counted or skipped
  std::size_t body_bytes = 0;  // the body's bytes as read, kept, counted or handed over
  std::string url;   // the URL that answered, after redirects, in normal form

  // First header of that name, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The charset parameter of Content-Type, lower-cased, if any.
  [[nodiscard]] std::optional<std::string> charset() const;
  // The body as UTF-8: decoded with the declared charset when it is one the
  // system knows, else as UTF-8; undecodable bytes become U+FFFD.
  [[nodiscard]] std::string text() const;
  // HttpStatusError ("{status} {reason}") for a status of 400 or above.
  [[nodiscard]] std::optional<Failure> status_failure() const;
  // The same, thrown.
  void raise_for_status() const;
};

}  // namespace brisvane::net
