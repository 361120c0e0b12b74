#pragma once
// The engine's log as its "log" block configures it, in the engine's line
// form: "LEVEL message" in a file, "-0700 2006-01-02 15:04:05 LEVEL message"
// with timestamps, "LEVEL[0012] message" with colours on the console.
// Written from any thread, a line at a time.

#include "config_decode.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace brisvane::lab {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal, Panic };

class EngineLog {
 public:
  // From the "log" block; an output file that cannot be opened is the
  // engine's start error, returned in `error`.
  EngineLog(const Json& block, bool disable_color, std::string& error);
  ~EngineLog();
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  [[nodiscard]] bool enabled(Level level) const { return out_ != nullptr && level >= threshold_; }
  void write(Level level, std::string_view message);

 private:
  std::mutex mutex_;
  std::FILE* out_ = nullptr;
  bool own_file_ = false;
  bool colors_ = false;
  bool timestamps_ = false;
  Level threshold_ = Level::Trace;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The engine's fatal line on standard error, then exit code 1.
[[noreturn]] void fatal(bool disable_color, const std::string& message);

}  // namespace brisvane::lab
