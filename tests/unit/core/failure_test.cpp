// Failure kinds that cross units keep their names and their family when
// they travel as values.

#include "core/errors.h"
#include "core/failure.h"

#include <gtest/gtest.h>

namespace brisvane {
namespace {

TEST(FailureKinds, ATamperedEngineIsAMissingOne) {
  // A tampered engine is also a missing one for whoever handles the latter.
  try {
    raise(Failure{"EngineTampered", "подменён"});
    FAIL();
  } catch (const EngineMissing& e) {
    EXPECT_EQ(e.kind(), "EngineTampered");
    EXPECT_EQ(failure_of(e), (Failure{"EngineTampered", "подменён"}));
  }
  EXPECT_THROW(raise(Failure{"EngineMissing", "нет"}), EngineMissing);
}

TEST(FailureKinds, ASecondHopFailureTravelsAsItsOwnKind) {
  try {
    raise(Failure{"SecondHopError", "непонятный Endpoint: 'x'"});
    FAIL();
  } catch (const SecondHopError& e) {
    EXPECT_EQ(failure_of(e), (Failure{"SecondHopError", "непонятный Endpoint: 'x'"}));
  }
}

TEST(FailureKinds, AScanWithNothingToTestKeepsItsKindAsAValue) {
  // The scheduler tells a quick scan's lookup failure from others by its class.
  try {
    raise(Failure{"LookupError", "в кеше нет живых узлов — нужен обычный scan"});
    FAIL();
  } catch (const LookupError& e) {
    EXPECT_EQ(error_text(e), "LookupError: в кеше нет живых узлов — нужен обычный scan");
  }
}

}  // namespace
}  // namespace brisvane
