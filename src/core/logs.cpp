/*
 * Builds log records and appends them to one size-limited file shared by the whole process. A
 * Logger call checks its level first, then turns the arguments into text, fills in the format,
 * adds time, level and name, and hands the line to the RotatingFile, which looks at the file size
 * before it appends. The file, the threshold and the loggers live in one Root; until setup() has
 * run, sink() gives null and records go nowhere. Errors that escape a thread reach the same file
 * through run_guarded or the terminate handler, and tail() reads the end of a text file back.
 */
#include "core/logs.h"

#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/thread_cache.h"
#include "platform/files.h"
#include "platform/process.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

namespace brisvane::logs {

namespace fs = std::filesystem;

LogArg::LogArg(std::string_view text) : text_(text::printable(text)) {}
LogArg::LogArg(const fs::path& path) : text_(text::printable(paths::to_utf8(path))) {}
LogArg::LogArg(double value) : text_(text::format_real(value)) {}

namespace {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
    case Level::Critical:
      return "CRITICAL";
  }
  return "INFO";
}

void append_padded(std::string& out, std::string_view value, std::size_t width, bool left) {
  // Widths count characters, not bytes.
  std::size_t characters = 0;
  for (char c : value) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: a six-letter
    // Cyrillic word takes 12 bytes, yet at width 10 it still gets 4 blanks.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++characters;
    }
  }
  // A value wider than the field is kept whole; the test also keeps the unsigned subtraction from
  // wrapping.
  const std::size_t padding = characters < width ? width - characters : 0;
  if (!left) {
    out.append(padding, ' ');
  }
  out += value;
  if (left) {
    out.append(padding, ' ');
  }
}

// Process-wide log state; the sink exists from setup() on.
struct Root {
  // Guards the creation of the sink and the loggers map. Log calls read the sink without it,
  // through set_up.
  std::mutex mutex;
  std::atomic<bool> set_up{false};
  std::atomic<int> threshold{static_cast<int>(Level::Warning)};
  std::unique_ptr<RotatingFile> sink;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Root& root() {
  static Root instance;
  return instance;
}

struct ThreadName {};
std::string& current_thread_name() {
  return thread_cache<std::string, ThreadName>();
}

RotatingFile* sink() {
  Root& r = root();
  // The acquire pairs with the release store in setup(): a thread that sees true also sees the
  // finished sink and the threshold stored before it.
  return r.set_up.load(std::memory_order_acquire) ? r.sink.get() : nullptr;
}

void log_unhandled(const std::string& name, const std::string& trace) {
  if (RotatingFile* file = sink(); file != nullptr && get("thread").enabled(Level::Error)) {
    const std::string message = format_message("необработанная ошибка в потоке %s", {LogArg(name)});
    file->write_line(format_line(std::time(nullptr), Level::Error, "brisvane.thread", message) + "\n" + trace);
  }
}

[[noreturn]] void terminate_with_log() {
  // Terminate can also be reached with no exception in flight, for instance when a joinable
  // std::thread is destroyed; then nothing is logged and the process just aborts.
  if (std::exception_ptr error = std::current_exception()) {
    try {
      // Rethrown so that current_error_trace() runs inside a catch block, with the error as the
      // current exception.
      std::rethrow_exception(error);
    } catch (...) {
      const std::string name = current_thread_name().empty() ? "?" : current_thread_name();
      log_unhandled(name, current_error_trace());
    }
  }
  std::abort();
}

}  // namespace

std::string format_message(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    std::size_t j = i + 1;
    bool left = false;
    // Blank, "+" and "0" are accepted but change nothing; only "-" does. "%05d" with 42 gives
    // three blanks and 42, not 00042.
    while (j < format.size() && (format[j] == '-' || format[j] == ' ' || format[j] == '+' || format[j] == '0')) {
      left = left || format[j] == '-';
      ++j;
    }
    std::size_t width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      width = width * 10 + static_cast<std::size_t>(format[j] - '0');
      ++j;
    }
    // Kept apart from zero: "%s" has no precision, while "%.s" has precision 0.
    std::optional<std::size_t> precision;
    if (j < format.size() && format[j] == '.') {
      ++j;
      std::size_t p = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        p = p * 10 + static_cast<std::size_t>(format[j] - '0');
        ++j;
      }
      precision = p;
    }
    // An unknown letter, a cut-off conversion or a lack of arguments leaves the text as written
    // and uses up no argument: "%d of %d" with the single argument 3 gives "3 of %d". Surplus
    // arguments are ignored.
    if (j >= format.size() || std::string_view("sdirf").find(format[j]) == std::string_view::npos ||
        next == args.end()) {
      out.append(format.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    std::string_view value = next->text();
    ++next;
    // Precision applies to %s alone, and the cut comes before the padding, so the width is filled
    // around the shortened text.
    if (precision && format[j] == 's') {
      value = value.substr(0, text::utf8_prefix_bytes(value, *precision));
    }
    append_padded(out, value, width, left);
    i = j + 1;
  }
  return out;
}

std::string format_line(std::time_t when, Level level, std::string_view name, std::string_view message) {
  const std::tm local = platform::local_time(when);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  line += ' ';
  // "CRITICAL" has 8 letters, so it overruns the 7 and moves the rest of its line one place right.
  append_padded(line, level_name(level), 7, true);
  line += ' ';
  append_padded(line, name, 10, true);
  line += ' ';
  line += message;
  return line;
}

RotatingFile::RotatingFile(fs::path path, std::uintmax_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {}

// Called with mutex_ held. Works from the oldest backup down, so that each rename finds its target
// free: with two backups, .2 is removed, .1 becomes .2 and the live file becomes .1. Errors are
// ignored; if the last rename fails, the next line simply goes onto the existing file.
void RotatingFile::rotate() {
  std::error_code ec;
  const auto backup = [this](int n) {
    fs::path p = path_;
    p += "." + std::to_string(n);
    return p;
  };
  fs::remove(backup(backups_), ec);
  for (int n = backups_ - 1; n >= 1; --n) {
    if (fs::exists(backup(n), ec)) {
      fs::rename(backup(n), backup(n + 1), ec);
    }
  }
  fs::rename(path_, backup(1), ec);
}

void RotatingFile::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  try {
    std::error_code ec;
    const std::uintmax_t size = fs::exists(path_, ec) ? fs::file_size(path_, ec) : 0;
    // The 1 is the newline. With a limit of 1,000,000 and 999,900 bytes in the file, a line of 99
    // bytes rotates and one of 98 does not. An empty file never rotates, so a line longer than the
    // limit is still written whole. The ec test matters because a failed file_size returns the
    // largest possible number.
    if (!ec && size > 0 && size + line.size() + 1 >= max_bytes_) {
      rotate();
    }
    std::string record(line);
    record += '\n';
    platform::append_to_file(path_, record);
  } catch (...) {
    // A record that cannot be written is dropped; the caller goes on.
  }
}

bool Logger::enabled(Level level) const {
  return sink() != nullptr && static_cast<int>(level) >= root().threshold.load(std::memory_order_relaxed);
}

void Logger::write(Level level, const std::string& message) const {
  if (RotatingFile* file = sink()) {
    file->write_line(format_line(std::time(nullptr), level, name_, message));
  }
}

void Logger::write_with_trace(const std::string& message) const {
  if (RotatingFile* file = sink()) {
    file->write_line(format_line(std::time(nullptr), Level::Error, name_, message) + "\n" + current_error_trace());
  }
}

bool setup(const fs::path& file, Level level) {
  Root& r = root();
  {
    std::lock_guard lock(r.mutex);
    if (r.set_up.load()) {
      return true;
    }
    r.sink = std::make_unique<RotatingFile>(file);
    r.threshold.store(static_cast<int>(level));
    r.set_up.store(true, std::memory_order_release);
  }
  threading_hook();
  bool writable = true;
  try {
    // Appending nothing tests whether the file can be written; write_line could not tell, as it
    // swallows its errors.
    platform::append_to_file(file, "");
  } catch (const std::exception& e) {
    // Records would be dropped without a word; say so once.
    std::fprintf(stderr, "Журнал не записывается (%s): %s\n", text::printable(paths::to_utf8(file)).c_str(),
                 text::printable(e.what()).c_str());
    writable = false;
  }
  Logger& start = get("logs");
  // The start lines are ordinary Info records, so a threshold above Info leaves them out.
  start.info("%s", std::string(60, '='));
  std::string arguments;
  for (const std::string& argument : platform::command_line()) {
    if (!arguments.empty()) {
      arguments += ' ';
    }
    arguments += text::redact_secrets(argument);
  }
  start.info("запуск: %s, frozen=%s", arguments, paths::is_frozen());
  return writable;
}

// Creates the logger on first use. Entries are never erased and each Logger has its own
// allocation, so the reference stays good while the map grows and callers may keep it.
Logger& get(std::string_view name) {
  Root& r = root();
  std::lock_guard lock(r.mutex);
  const std::string full = "brisvane." + std::string(name);
  auto it = r.loggers.find(full);
  if (it == r.loggers.end()) {
    it = r.loggers.emplace(full, std::make_unique<Logger>(full)).first;
  }
  return *it->second;
}

void threading_hook() {
  static std::once_flag installed;
  std::call_once(installed, [] { std::set_terminate(terminate_with_log); });
}

void set_thread_name(std::string name) {
  current_thread_name() = std::move(name);
}

std::string thread_name() {
  return current_thread_name().empty() ? "?" : current_thread_name();
}

void run_guarded(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    log_unhandled(name.empty() ? "?" : name, current_error_trace());
  }
}

std::jthread start_thread(std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) {
    // Set inside the new thread, since the name belongs to whichever thread makes the call. The
    // returned jthread requests stop and joins when destroyed, so the caller must hold on to it
    // for as long as the body should run.
    set_thread_name(name);
    run_guarded(name, [&] { body(stop); });
  });
}

std::string tail(const fs::path& path, int lines) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (!exists && !ec) {
    return "(файла нет — движок не записал ни одной ошибки)";
  }
  const auto unreadable = [&](const std::error_code& reason) {
    return "(не прочитать " + paths::to_utf8(path) + ": " + reason.message() + ")";
  };
  if (ec) {
    return unreadable(ec);
  }
  // Checked separately because on Linux a directory can be opened as a stream and fails only when
  // read.
  if (fs::is_directory(path, ec)) {
    return unreadable(std::make_error_code(std::errc::is_a_directory));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  if (in) {
    buffer << in.rdbuf();
  }
  // Tests the input stream, not the buffer: copying an empty file sets failbit on the buffer
  // alone, so that case goes on to the "empty" answer below.
  if (!in || in.bad()) {
    return unreadable(std::error_code(errno, std::generic_category()));
  }
  const std::string content = text::decode_utf8_lossy(buffer.str());
  // These views point into content, which must stay alive and unchanged until the result is built.
  std::vector<std::string_view> all;
  std::size_t start = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n' || content[i] == '\r') {
      all.emplace_back(content.data() + start, i - start);
      // "\r\n" counts as one line end, so "a\r\nb" gives two lines rather than three.
      if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
        ++i;
      }
      start = i + 1;
    }
  }
  if (start < content.size()) {
    all.emplace_back(content.data() + start, content.size() - start);
  }
  if (all.empty()) {
    return "(пусто)";
  }
  // Zero or a negative count keeps the whole file. With 5 lines in the file and 2 asked for, the
  // loop starts at index 3.
  const std::size_t keep = lines <= 0 ? all.size() : std::min(all.size(), static_cast<std::size_t>(lines));
  std::string out;
  for (std::size_t i = all.size() - keep; i < all.size(); ++i) {
    if (i > all.size() - keep) {
      out += '\n';
    }
    out += all[i];
  }
  return out;
}

}  // namespace brisvane::logs
