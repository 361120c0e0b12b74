#pragma once
// The fixed set of failure classes. Each carries a stable kind name that
// appears in texts of the form "{kind}: {message}" (fetch reports, cached
// node errors, "Ошибка: {exc}"), so kind names never change once shipped.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);
  [[nodiscard]] virtual std::string_view kind() const noexcept { return "Error"; }
  // Return addresses captured where the error was made, for the log's trace.
  [[nodiscard]] const std::vector<std::uintptr_t>& frames() const noexcept { return frames_; }

 private:
  std::vector<std::uintptr_t> frames_;
};

// Name is a class name, not an expression: it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define BRISVANE_ERROR_KIND(Name)                                                   \
  class Name : public Error {                                                       \
   public:                                                                          \
    using Error::Error;                                                             \
    [[nodiscard]] std::string_view kind() const noexcept override { return #Name; } \
  }

BRISVANE_ERROR_KIND(ValueError);         // malformed record or argument
BRISVANE_ERROR_KIND(FileError);          // a file or folder that cannot be read or written
BRISVANE_ERROR_KIND(TimeoutError);       // a time limit ran out
BRISVANE_ERROR_KIND(ConnectError);       // name lookup, refused or reset connection
BRISVANE_ERROR_KIND(ProxyError);         // the local proxy refused or broke a request
BRISVANE_ERROR_KIND(TlsError);           // handshake or certificate failure
BRISVANE_ERROR_KIND(HttpStatusError);    // an answer with an error status
BRISVANE_ERROR_KIND(RedirectError);      // too many or malformed redirects
BRISVANE_ERROR_KIND(BodyTooLargeError);  // an answer longer than the caller allows
BRISVANE_ERROR_KIND(InvalidUrlError);    // a text that is not a usable URL
BRISVANE_ERROR_KIND(ProtocolError);      // a peer that does not speak HTTP properly

// No usable engine is installed; the message tells the user what to do.
BRISVANE_ERROR_KIND(EngineMissing);

// A scan found nothing to test (no live node cached, or none left after
// downloading and filtering); the message tells the user what to do.
BRISVANE_ERROR_KIND(LookupError);

// A second-hop profile that cannot be read, made or registered; the
// message is for the user.
BRISVANE_ERROR_KIND(SecondHopError);

// NOLINTEND(bugprone-macro-parentheses)
#undef BRISVANE_ERROR_KIND

// The installed engine is not the verified one (replaced or damaged). A kind
// of EngineMissing: whoever handles a missing engine handles this one too,
// since the remedy is the same, installing it again.
class EngineTampered : public EngineMissing {
 public:
  using EngineMissing::EngineMissing;
  [[nodiscard]] std::string_view kind() const noexcept override { return "EngineTampered"; }
};

// Kind name of any exception: ours report their own, std::system_error is
// "OSError", std::bad_alloc "MemoryError", anything else "Error".
[[nodiscard]] std::string error_kind(const std::exception& e);
// "{kind}: {message}"; the message may be empty.
[[nodiscard]] std::string error_text(const std::exception& e);
// error_text followed by one line per stack frame, for the log.
[[nodiscard]] std::string error_trace(const std::exception& e);
// The same for whatever exception is being handled (meant for catch blocks;
// outside one it says that there is none).
[[nodiscard]] std::string current_error_trace();

}  // namespace brisvane
