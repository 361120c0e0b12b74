#include "core/failure.h"

#include "core/errors.h"

#include <string>
#include <string_view>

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

#define BRISVANE_KNOWN_KIND(Class, Base, name) KnownKind{name, throw_as<Class>},
constexpr KnownKind KINDS[] = {BRISVANE_FAILURE_KINDS(BRISVANE_KNOWN_KIND)};
#undef BRISVANE_KNOWN_KIND

}  // namespace

void raise(const Failure& failure) {
  for (const KnownKind& kind : KINDS) {
    if (kind.name == failure.kind) {
      kind.raise(failure.message);
    }
  }
  throw Error(failure.message);
}

}  // namespace brisvane
