#pragma once
// The application log: one rotating UTF-8 file, run/brisvane.log, written by
// loggers named "brisvane.<unit>". Messages are Russian with printf-style
// arguments ("%s", "%d", "%.60s", "%-7s"); any argument prints with %s.
//
// Thread safety: every function here may be called from any thread; writes
// are serialised so that lines never interleave.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace brisvane::logs {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

inline constexpr std::uintmax_t LOG_MAX_BYTES = 1'000'000;
inline constexpr int LOG_BACKUPS = 2;

// One argument of a log message, already turned into its text. Texts are
// made printable (text::printable): an argument may come from outside
// (a URL, a server's answer) and must not forge a line.
class LogArg {
 public:
  LogArg(std::string_view text);
  LogArg(const std::string& text) : LogArg(std::string_view(text)) {}
  LogArg(const char* text) : LogArg(std::string_view(text != nullptr ? text : "None")) {}
  LogArg(const std::filesystem::path& path);
  LogArg(bool value) : text_(value ? "True" : "False") {}
  LogArg(double value);
  LogArg(int value) : text_(std::to_string(value)) {}
  LogArg(long value) : text_(std::to_string(value)) {}
  LogArg(long long value) : text_(std::to_string(value)) {}
  LogArg(unsigned value) : text_(std::to_string(value)) {}
  LogArg(unsigned long value) : text_(std::to_string(value)) {}
  LogArg(unsigned long long value) : text_(std::to_string(value)) {}
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// printf-style substitution: %s, %d, %i, %r with flags "-", width and
// precision (which cuts text), and %% for a percent sign. A message with
// too few arguments keeps its unmatched conversions as written.
[[nodiscard]] std::string format_message(std::string_view format, std::initializer_list<LogArg> args);

// "YYYY-mm-dd HH:MM:SS LEVEL-- name------ message", the level padded to 7 and
// the name to 10 characters.
[[nodiscard]] std::string format_line(std::time_t when, Level level, std::string_view name, std::string_view message);

// A file that rotates into two backups (name.1, name.2) before a line would
// make it reach max_bytes; readable by the user only. A line that cannot be
// written is dropped.
class RotatingFile {
 public:
  explicit RotatingFile(std::filesystem::path path, std::uintmax_t max_bytes = LOG_MAX_BYTES,
                        int backups = LOG_BACKUPS);
  void write_line(std::string_view line);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  void rotate();

  std::mutex mutex_;
  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int backups_;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] bool enabled(Level level) const;

  template <typename... Args>
  void debug(std::string_view format, const Args&... args) const {
    log(Level::Debug, format, args...);
  }
  template <typename... Args>
  void info(std::string_view format, const Args&... args) const {
    log(Level::Info, format, args...);
  }
  template <typename... Args>
  void warning(std::string_view format, const Args&... args) const {
    log(Level::Warning, format, args...);
  }
  template <typename... Args>
  void error(std::string_view format, const Args&... args) const {
    log(Level::Error, format, args...);
  }
  // ERROR, with the trace of the exception in flight on the following lines.
  // Call it inside a catch block only.
  template <typename... Args>
  void exception(std::string_view format, const Args&... args) const {
    if (enabled(Level::Error)) {
      write_with_trace(format_message(format, {LogArg(args)...}));
    }
  }

  template <typename... Args>
  void log(Level level, std::string_view format, const Args&... args) const {
    if (enabled(level)) {
      write(level, format_message(format, {LogArg(args)...}));
    }
  }

 private:
  void write(Level level, const std::string& message) const;
  void write_with_trace(const std::string& message) const;

  std::string name_;
};

// Turns the log on once per process, writing to `file` (the data folder's
// run/brisvane.log, whose folder the caller has made): the level, the thread
// hook, then the two start lines, the command line in them with its
// credentials masked. Only an executable's main calls it; before it, records
// go nowhere. A file that cannot be written is reported once on standard
// error, and setup returns false. Later calls do nothing and return true.
bool setup(const std::filesystem::path& file, Level level = Level::Info);
// The logger "brisvane." + name. It never turns the log on.
Logger& get(std::string_view name);

// Makes errors that escape a thread go to the log. Threads started with
// start_thread log and end; anything else that would end the process logs
// before it ends.
void threading_hook();

// The name under which the log refers to the calling thread ("?" if none).
void set_thread_name(std::string name);
[[nodiscard]] std::string thread_name();

// Runs body in the calling thread; an error escaping it is logged through
// "brisvane.thread" as "необработанная ошибка в потоке %s" with its trace,
// and swallowed.
void run_guarded(const std::string& name, const std::function<void()>& body);
// A named thread whose escaping errors are logged as above.
[[nodiscard]] std::jthread start_thread(std::string name, std::function<void(std::stop_token)> body);

// The last `lines` lines of a text file, for the diagnostic report; the
// result says so when the file is missing, unreadable or empty. Never throws.
[[nodiscard]] std::string tail(const std::filesystem::path& path, int lines = 200);

}  // namespace brisvane::logs
