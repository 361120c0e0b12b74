#pragma once
// The log of a test process: turned on once, at DEBUG, in run/brisvane.log of
// the process's own data folder (BRISVANE_HOME points into the build tree),
// and a mark that reads only what was written after it.

#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace brisvane::testing {

inline const std::filesystem::path& process_log() {
  static const std::filesystem::path file = [] {
    const paths::DataDir data = paths::DataDir::from_environment();
    paths::ensure_dirs(data);
    logs::setup(data.app_log, logs::Level::Debug);
    return data.app_log;
  }();
  return file;
}

// The log as written after the mark was made, so that lines of earlier runs
// in the same data folder prove nothing.
class LogMark {
 public:
  LogMark() : start_(files::read_file(process_log()).value_or("").size()) {}
  [[nodiscard]] std::string since() const {
    const std::string all = files::read_file(process_log()).value_or("");
    return all.size() >= start_ ? all.substr(start_) : all;
  }

 private:
  std::size_t start_;
};

}  // namespace brisvane::testing
