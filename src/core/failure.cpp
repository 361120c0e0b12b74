/*
 * Carries a failure between its two forms, an exception and a plain value. failure_of keeps the
 * kind name and the message, and raise looks that name up in a table to throw the matching class
 * again. Stack addresses do not travel with the value, so a raised error records those of the
 * raise.
 */
#include "core/failure.h"

#include "core/errors.h"

#include <functional>
#include <string>

namespace brisvane {

std::string Failure::text() const {
  return kind + ": " + message;
}

Failure failure_of(const std::exception& error) {
  return Failure{error_kind(error), error.what()};
}

namespace {

template <typename Kind>
[[noreturn]] void throw_as(const std::string& message) {
  throw Kind(message);
}

struct KnownKind {
  std::string_view name;
  void (*raise)(const std::string&);
};

}  // namespace

void raise(const Failure& failure) {
  static constexpr KnownKind KINDS[] = {
      {"ValueError", throw_as<ValueError>},
      {"FileError", throw_as<FileError>},
      {"TimeoutError", throw_as<TimeoutError>},
      {"ConnectError", throw_as<ConnectError>},
      {"ProxyError", throw_as<ProxyError>},
      {"TlsError", throw_as<TlsError>},
      {"HttpStatusError", throw_as<HttpStatusError>},
      {"RedirectError", throw_as<RedirectError>},
      {"BodyTooLargeError", throw_as<BodyTooLargeError>},
      {"InvalidUrlError", throw_as<InvalidUrlError>},
      {"ProtocolError", throw_as<ProtocolError>},
      {"EngineMissing", throw_as<EngineMissing>},
      {"EngineTampered", throw_as<EngineTampered>},
      {"LookupError", throw_as<LookupError>},
      {"SecondHopError", throw_as<SecondHopError>},
  };
  for (const KnownKind& kind : KINDS) {
    if (kind.name == failure.kind) {
      kind.raise(failure.message);
    }
  }
  // A kind outside the table loses its name here: "OSError" comes back as an Error whose kind is
  // "Error".
  throw Error(failure.message);
}

}  // namespace brisvane
