#pragma once
// The engine program the process tests run: the build's fake engine
// (brisvane-fake-engine) unless BRISVANE_TEST_ENGINE names another one that
// keeps the engine's command line, such as the lab's stand-in. Tests of
// what only the fake can do (its knobs) skip with any other engine.

#include "core/endpoints.h"
#include "core/hashing.h"
#include "core/paths.h"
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

// `program` copied to the folder's engine file, and the pin that makes it
// the verified engine there.
inline EnginePin install_engine(const paths::DataDir& data, const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  paths::ensure_dirs(data);
  fs::copy_file(program, data.singbox_exe, fs::copy_options::overwrite_existing);
  fs::permissions(data.singbox_exe, fs::perms::owner_all);
  EnginePin pin;
  pin.version = "1.13.19";
  pin.exe_sha256 = hashing::sha256_file_hex(data.singbox_exe).value_or("");
  return pin;
}

}  // namespace brisvane::testing
