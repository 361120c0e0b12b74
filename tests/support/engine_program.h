#pragma once
// The engine program the process tests run: the build's fake engine
// (brisvane-fake-engine) unless BRISVANE_TEST_ENGINE names another one that
// keeps the engine's command line, such as the lab's stand-in. Tests of
// what only the fake can do (its knobs) skip with any other engine.

#include "support/run_program.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brisvane::testing {

inline std::filesystem::path engine_program() {
  const char* chosen = std::getenv("BRISVANE_TEST_ENGINE");
  if (chosen != nullptr && *chosen != '\0') {
    return std::filesystem::absolute(chosen);
  }
  return build_program("brisvane-fake-engine");
}

inline bool engine_is_fake() {
  return engine_program().filename() == "brisvane-fake-engine";
}

}  // namespace brisvane::testing
