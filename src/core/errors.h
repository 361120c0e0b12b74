#pragma once
// The fixed set of failure classes. Each carries a stable kind name that
// appears in texts of the form "{kind}: {message}" (fetch reports, cached
// node errors, "Ошибка: {exc}"), so kind names never change once shipped.
// Every failure that leaves a library is of one of these kinds (see
// "Failures" in docs/architecture.md).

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

// Every failure kind, once. BRISVANE_FAILURE_KINDS(X) calls
// X(Class, Base, "kind name") for each, a base before the kinds made from
// it; the classes below and raise() (failure.cpp) are both made from this
// list, so a kind added here is known to both. The kind name is what stored
// texts hold: it stays as it is even where the class is renamed.
// clang-format off
#define BRISVANE_FAILURE_KINDS(X)                                                                      \
  /* malformed record or argument */                                                                   \
  X(ValueError, Error, "ValueError")                                                                   \
  /* a file or folder that cannot be read or written */                                                \
  X(FileError, Error, "FileError")                                                                     \
  /* a time limit ran out */                                                                           \
  X(TimeoutError, Error, "TimeoutError")                                                               \
  /* name lookup, refused or reset connection */                                                       \
  X(ConnectError, Error, "ConnectError")                                                               \
  /* the local proxy refused or broke a request */                                                     \
  X(ProxyError, Error, "ProxyError")                                                                   \
  /* handshake or certificate failure */                                                               \
  X(TlsError, Error, "TlsError")                                                                       \
  /* an answer with an error status */                                                                 \
  X(HttpStatusError, Error, "HttpStatusError")                                                         \
  /* too many or malformed redirects */                                                                \
  X(RedirectError, Error, "RedirectError")                                                             \
  /* an answer longer than the caller allows */                                                        \
  X(BodyTooLargeError, Error, "BodyTooLargeError")                                                     \
  /* a text that is not a usable URL */                                                                \
  X(InvalidUrlError, Error, "InvalidUrlError")                                                         \
  /* a peer that does not speak HTTP properly */                                                       \
  X(ProtocolError, Error, "ProtocolError")                                                             \
  /* No usable engine is installed; the message tells the user what to do. */                          \
  X(EngineMissing, Error, "EngineMissing")                                                             \
  /* The installed engine is not the verified one (replaced or damaged). A kind of EngineMissing:      \
     whoever handles a missing engine handles this one too, since the remedy is the same, installing   \
     it again. */                                                                                      \
  X(EngineTampered, EngineMissing, "EngineTampered")                                                   \
  /* A scan that has nothing to test: no live node cached for a quick scan, or none left after         \
     downloading and filtering. The message tells the user what to do. Its kind name is the one it     \
     was first shipped under. */                                                                       \
  X(NothingToTest, Error, "LookupError")                                                               \
  /* A second-hop profile that cannot be read, made or registered; the message is for the user. */     \
  X(SecondHopError, Error, "SecondHopError")                                                           \
  /* The process lacks the rights for what was asked: TUN mode without administrator rights, or an     \
     engine started with them that this process cannot end. The controller answers it with an         \
     elevated relaunch. */                                                                             \
  X(PermissionError, Error, "PermissionError")                                                         \
  /* TUN mode where only the engine gets the rights (Linux) without a usable copy of the engine that    \
     holds them (engine/tun_engine.h). A kind of PermissionError; its remedy is installing that copy    \
     (`brisvane setup --tun`), never running the application with the rights, so whoever handles both  \
     handles this one first. */                                                                        \
  X(TunRightsMissing, PermissionError, "TunRightsMissing")                                             \
  /* The engine did not come up (it exited, or never opened its port), or its port is held by another  \
     program. */                                                                                       \
  X(RuntimeError, Error, "RuntimeError")                                                               \
  /* The desktop has no proxy settings that the application could set (a Linux desktop without        \
     GNOME's). The message tells the user what works instead. */                                       \
  X(SystemProxyUnavailable, Error, "SystemProxyUnavailable")                                           \
  /* No pool of the cached nodes passed traffic: the connection was taken down. The message tells the \
     user to scan again. */                                                                            \
  X(ConnectionFailed, Error, "ConnectionError")
// clang-format on

// Class and Base are class names, not expressions: they cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define BRISVANE_DECLARE_FAILURE_KIND(Class, Base, name)                           \
  class Class : public Base {                                                      \
   public:                                                                         \
    using Base::Base;                                                              \
    [[nodiscard]] std::string_view kind() const noexcept override { return name; } \
  };
BRISVANE_FAILURE_KINDS(BRISVANE_DECLARE_FAILURE_KIND)
#undef BRISVANE_DECLARE_FAILURE_KIND
// NOLINTEND(bugprone-macro-parentheses)

// Kind name of any exception: ours report their own, std::system_error is
// "OSError", std::bad_alloc "MemoryError", anything else "Error". The last
// three name the standard library's exceptions and are no kinds of the list:
// raise() makes a plain Error of them.
[[nodiscard]] std::string error_kind(const std::exception& e);
// "{kind}: {message}"; the message may be empty.
[[nodiscard]] std::string error_text(const std::exception& e);
// error_text followed by one line per stack frame, for the log.
[[nodiscard]] std::string error_trace(const std::exception& e);
// The same for whatever exception is being handled (meant for catch blocks;
// outside one it says that there is none).
[[nodiscard]] std::string current_error_trace();

}  // namespace brisvane
