// Failure kinds that cross units keep their names and their family when
// they travel as values: every kind of core's list goes through raise() and
// back, so a kind added to the list is covered here without a word more.

#include "core/failure.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <typeinfo>

namespace brisvane {
namespace {

// raise(failure) is caught by a handler of `Class` as that very class (not
// one derived from it), with the failure's kind and message, and by a
// handler of `Base`, the kind it is a kind of.
template <typename Class, typename Base>
void expect_raised_as(const Failure& failure) {
  try {
    raise(failure);
  } catch (const Class& e) {
    EXPECT_EQ(typeid(e), typeid(Class)) << "raised as " << e.kind();
    EXPECT_EQ(failure_of(e), failure);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "raised as " << error_kind(e);
  }
  EXPECT_THROW(raise(failure), Base);
}

struct ListedKind {
  std::string_view name;
  void (*expect_raised)(const Failure& failure);
};

#define BRISVANE_LISTED_KIND(Class, Base, name) ListedKind{name, expect_raised_as<Class, Base>},
constexpr ListedKind LISTED[] = {BRISVANE_FAILURE_KINDS(BRISVANE_LISTED_KIND)};
#undef BRISVANE_LISTED_KIND

TEST(FailureKinds, EveryListedKindIsRaisedAsItsOwnClassAndTravelsBackUnchanged) {
  for (const ListedKind& kind : LISTED) {
    for (const std::string message : {"", "не удалось: «x» — 127.0.0.1:1080"}) {
      SCOPED_TRACE(std::string(kind.name) + " «" + message + "»");
      kind.expect_raised(Failure{std::string(kind.name), message});
    }
  }
}

TEST(FailureKinds, NoTwoKindsShareAName) {
  // raise() would make every failure of the name the first class listed.
  std::set<std::string_view> seen;
  for (const ListedKind& kind : LISTED) {
    EXPECT_FALSE(kind.name.empty());
    EXPECT_TRUE(seen.insert(kind.name).second) << kind.name;
  }
}

TEST(FailureKinds, EveryShippedKindNameIsStillKnown) {
  // These names are in stored texts ("{kind}: {message}" in results.json,
  // fetch reports): renaming a class must not rename its kind.
  std::set<std::string_view> listed;
  for (const ListedKind& kind : LISTED) {
    listed.insert(kind.name);
  }
  for (const std::string_view shipped :
       {"ValueError", "FileError", "TimeoutError", "ConnectError", "ProxyError", "TlsError", "HttpStatusError",
        "RedirectError", "BodyTooLargeError", "InvalidUrlError", "ProtocolError", "EngineMissing", "EngineTampered",
        "LookupError", "SecondHopError", "PermissionError", "RuntimeError", "SystemProxyUnavailable",
        "ConnectionError"}) {
    EXPECT_TRUE(listed.contains(shipped)) << shipped;
  }
}

TEST(FailureKinds, ATamperedEngineIsAMissingOne) {
  // A tampered engine is also a missing one for whoever handles the latter.
  try {
    raise(Failure{"EngineTampered", "подменён"});
    FAIL();
  } catch (const EngineMissing& e) {
    EXPECT_EQ(e.kind(), "EngineTampered");
    EXPECT_EQ(failure_of(e), (Failure{"EngineTampered", "подменён"}));
  }
}

TEST(FailureKinds, AScanWithNothingToTestKeepsItsKindAsAValue) {
  // The class was renamed; the kind in its texts is the one shipped.
  try {
    raise(Failure{"LookupError", "в кеше нет живых узлов — нужен обычный scan"});
    FAIL();
  } catch (const NothingToTest& e) {
    EXPECT_EQ(error_text(e), "LookupError: в кеше нет живых узлов — нужен обычный scan");
  }
}

TEST(FailureKinds, AKindNotListedIsRaisedAsAPlainError) {
  // Names match exactly; the standard library's kinds are not ours to make.
  for (const std::string kind : {"", "NoSuchKind", "valueerror", "ValueError ", "Error", "OSError", "MemoryError"}) {
    SCOPED_TRACE(kind);
    try {
      raise(Failure{kind, "сообщение"});
    } catch (const Error& e) {
      EXPECT_EQ(typeid(e), typeid(Error)) << "raised as " << e.kind();
      EXPECT_EQ(failure_of(e), (Failure{"Error", "сообщение"}));
    }
  }
}

}  // namespace
}  // namespace brisvane
