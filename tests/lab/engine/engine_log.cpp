/*
 * Turns a log block into one output stream and a threshold, then writes formatted lines to it from
 * whichever thread calls. The constructor settles target, level, timestamps and colours once; a
 * stream left null switches logging off, which enabled() tests before a line is formatted. fatal()
 * stands apart: it needs no EngineLog and ends the process itself.
 */
#include "engine_log.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

namespace brisvane::lab {
namespace {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Fatal:
      return "FATAL";
    case Level::Panic:
      return "PANIC";
  }
  return "INFO";
}

// The colour codes of the engine's console lines (aurora's palette).
std::string_view color_code(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug:
      return "\x1b[37m";
    case Level::Info:
      return "\x1b[36m";
    case Level::Warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

Level parse_level(const std::string& name) {
  if (name == "trace") {
    return Level::Trace;
  }
  if (name == "debug") {
    return Level::Debug;
  }
  if (name == "info") {
    return Level::Info;
  }
  if (name == "warn" || name == "warning") {
    return Level::Warn;
  }
  if (name == "error") {
    return Level::Error;
  }
  if (name == "fatal") {
    return Level::Fatal;
  }
  if (name == "panic") {
    return Level::Panic;
  }
  return Level::Trace;  // no level: everything
}

}  // namespace

EngineLog::EngineLog(const Json& block, bool disable_color, std::string& error) {
  if (block.is_object() && block.value("disabled", false)) {
    // out_ stays null here, so enabled() is false for each level and write() returns at once.
    return;
  }
  std::string output = block.is_object() ? block.value("output", std::string()) : std::string();
  threshold_ = parse_level(block.is_object() ? block.value("level", std::string()) : std::string());
  // An empty output means standard error; a value other than the two stream names is taken as a
  // file path.
  bool file = !output.empty() && output != "stderr" && output != "stdout";
  timestamps_ = block.is_object() && block.value("timestamp", false);
  colors_ = !disable_color && !file;
  if (!file) {
    out_ = output == "stdout" ? stdout : stderr;
    return;
  }
  // Append mode puts each write after what the file already holds, and close-on-exec keeps the
  // descriptor out of child programs.
  int fd = ::open(output.c_str(), O_APPEND | O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = fmt::format("create log factory: open {}: {}", output, std::strerror(errno));
    return;
  }
  out_ = ::fdopen(fd, "a");
  own_file_ = true;
}

EngineLog::~EngineLog() {
  // stdout and stderr are borrowed and must stay open.
  if (own_file_ && out_ != nullptr) {
    std::fclose(out_);
  }
}

void EngineLog::write(Level level, std::string_view message) {
  if (!enabled(level)) {
    return;
  }
  std::string name(level_name(level));
  if (colors_) {
    name = std::string(color_code(level)) + name + "\x1b[0m";
  }
  std::string line;
  if (timestamps_) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%z %Y-%m-%d %H:%M:%S", &local);
    line = fmt::format("{} {} {}\n", stamp, name, message);
  } else if (own_file_) {
    line = fmt::format("{} {}\n", name, message);
  } else {
    // Whole seconds since this object was made, on a clock that setting the system time does not
    // move: after 12.9 seconds the line starts with INFO[0012].
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    line = fmt::format("{}[{:04}] {}\n", name, seconds.count(), message);
  }
  // The line is complete before the lock is taken, so threads hold one another up just for the
  // write and flush.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void fatal(bool disable_color, const std::string& message) {
  std::string name = disable_color ? "FATAL" : "\x1b[31mFATAL\x1b[0m";
  std::cerr << name << "[0000] " << message << std::endl;
  // _Exit flushes no stdio buffers, so that is done first.
  std::fflush(nullptr);
  std::_Exit(1);  // worker loops may be running: no teardown behind their backs
}

}  // namespace brisvane::lab
