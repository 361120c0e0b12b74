/*
 * Covers the log from one formatted message up to the process-wide setup. The first tests check
 * pure formatting, the next ones RotatingFile and tail on files in a temporary folder. The last
 * one turns the real log on, produces records from plain calls, a failing thread and a guarded
 * function, and then reads the file back to count them.
 */
#include "core/logs.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "support/os_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace brisvane::logs {
namespace {

namespace fs = std::filesystem;

TEST(LogFormat, MessagesTakePrintfStyleArguments) {
  EXPECT_EQ(format_message("поиск «%s»: HTTP %s", {"vless", 403}), "поиск «vless»: HTTP 403");
  // Precision and width count characters, not bytes: %.6s keeps six Cyrillic letters, which take
  // twelve bytes in UTF-8.
  EXPECT_EQ(format_message("%.6s|%-5s|%5s|%d%%", {"абвгдеёж", "ab", "cd", 7}), "абвгде|ab   |   cd|7%");
  EXPECT_EQ(format_message("frozen=%s %s", {false, 1.5}), "frozen=False 1.5");
  // Missing arguments leave the conversion as written instead of failing.
  EXPECT_EQ(format_message("a %s b %s", {"x"}), "a x b %s");
  // A lone % at the end is text as well, not an error.
  EXPECT_EQ(format_message("trailing %", {}), "trailing %");
}

TEST(LogFormat, LinePadsLevelAndName) {
  const std::string line = format_line(0, Level::Info, "brisvane.app", "готово");
  // Just the shape of the date is matched, so the result does not depend on the time zone.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO    brisvane.app готово)")))
      << line;
  const std::string short_name = format_line(0, Level::Warning, "brisvane", "x");
  // The date, the time and the space after them take 20 characters. WARNING fills the level's
  // seven columns, and "brisvane" is padded to ten; the longer "brisvane.app" above is not cut.
  EXPECT_EQ(short_name.substr(20), "WARNING brisvane   x");
}

TEST(RotatingLog, RotatesIntoTwoBackupsBeforeReachingTheLimit) {
  testing::TempDir dir;
  const fs::path log = dir.path() / "brisvane.log";
  RotatingFile file(log);
  const std::string line(999, 'x');  // 1000 bytes with its line feed
  for (int i = 0; i < 999; ++i) {
    file.write_line(line);
  }
  // The size is read while the file is still open, so write_line must have handed every line to
  // the system by the time it returns.
  EXPECT_EQ(fs::file_size(log), 999'000u);
  EXPECT_FALSE(fs::exists(dir.path() / "brisvane.log.1"));
  file.write_line(line);  // would reach 1,000,000: rotate first
  EXPECT_EQ(fs::file_size(log), 1000u);
  EXPECT_EQ(fs::file_size(dir.path() / "brisvane.log.1"), 999'000u);
  // The log starts with one line and gets 3000 more. A file holds 999 of them, so it rotates three
  // more times and ends with 3001 - 2997 = 4 lines; what moves past the second backup is dropped.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 1000; ++i) {
      file.write_line(line);
    }
  }
  EXPECT_TRUE(fs::exists(dir.path() / "brisvane.log.2"));
  EXPECT_FALSE(fs::exists(dir.path() / "brisvane.log.3"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
  EXPECT_LT(fs::file_size(log), LOG_MAX_BYTES);
}

TEST(RotatingLog, OversizedLineIntoEmptyFileIsWrittenWhole) {
  testing::TempDir dir;
  RotatingFile file(dir.path() / "big.log", 100);
  // Rotating an empty file would gain no room, so the limit of 100 gives way: 500 bytes and the
  // line feed make 501.
  file.write_line(std::string(500, 'y'));
  EXPECT_EQ(fs::file_size(dir.path() / "big.log"), 501u);
  EXPECT_FALSE(fs::exists(dir.path() / "big.log.1"));
}

TEST(Tail, ReportsMissingEmptyAndShortFiles) {
  testing::TempDir dir;
  EXPECT_EQ(tail(dir.path() / "none.log", 60), "(файла нет — движок не записал ни одной ошибки)");
  std::ofstream(dir.path() / "empty.log").close();
  EXPECT_EQ(tail(dir.path() / "empty.log"), "(пусто)");
  // All three line endings split lines, and the final line feed does not start a sixth, empty one.
  std::ofstream(dir.path() / "five.log", std::ios::binary) << "1\n2\r\n3\r4\n5\n";
  EXPECT_EQ(tail(dir.path() / "five.log", 60), "1\n2\n3\n4\n5");
  EXPECT_EQ(tail(dir.path() / "five.log", 2), "4\n5");
  std::ofstream(dir.path() / "bad.log", std::ios::binary) << "ok\n\xff\xfe end";
  EXPECT_EQ(tail(dir.path() / "bad.log"), "ok\n\xEF\xBF\xBD\xEF\xBF\xBD end");
  const std::string unreadable = tail(dir.path(), 5);  // a folder cannot be read as text
  // rfind with position 0 tests for a prefix; the reason after it is the system's own text and is
  // left open.
  EXPECT_EQ(unreadable.rfind("(не прочитать " + paths::to_utf8(dir.path()) + ": ", 0), 0u) << unreadable;
}

// The only test of this file that turns the real log on (run/brisvane.log in
// this executable's own data folder), so that parallel test processes never
// share it.
TEST(ProcessLog, SetupOnceThenThreadErrorsGoToTheLog) {
  const paths::DataDir data = paths::DataDir::from_environment();
  paths::ensure_dirs(data);
  std::error_code ec;
  fs::remove(data.app_log, ec);  // left by an earlier run of this test
  EXPECT_TRUE(setup(data.app_log));
  // The second call reports success but must not write the opening lines again, which the counts
  // of 1 below confirm.
  EXPECT_TRUE(setup(data.app_log));
  Logger& app = get("app");
  app.info("строка %s", "один");
  // Outside text cannot forge a record or drive the terminal.
  app.warning("источник %s", "https://a.example/x\n2026-01-01 00:00:00 ERROR   brisvane.app поддельная\x1b[31m");
  app.debug("не пишется %s", "никогда");
  // An exception that left a thread's function would end the process, so start_thread has to catch
  // and log it. The join makes sure the record is written before the file is read.
  std::jthread worker = start_thread("worker-7", [](std::stop_token) { throw TimeoutError("долго"); });
  worker.join();
  run_guarded("", [] { throw std::runtime_error("без имени"); });

  const std::string log = files::read_file(data.app_log).value_or("");
  EXPECT_TRUE(testing::is_private_file(data.app_log));
  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    // Moving on by one character also counts overlapping matches: a rule of 61 '=' would count
    // twice, so 1 means exactly 60.
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count(std::string(60, '=')), 1u);
  EXPECT_EQ(count("INFO    brisvane.logs запуск: "), 1u);
  EXPECT_NE(log.find(", frozen=False\n"), std::string::npos);
  EXPECT_EQ(count("INFO    brisvane.app строка один\n"), 1u);
  EXPECT_EQ(count("не пишется"), 0u);
  // The thread's error is logged with its type and message, followed by the first frame of a stack
  // trace.
  EXPECT_EQ(count("ERROR   brisvane.thread необработанная ошибка в потоке worker-7\nTimeoutError: долго\n  0# "), 1u);
  EXPECT_EQ(count("необработанная ошибка в потоке ?\nError: без имени"), 1u);
  EXPECT_EQ(count("\n2026-01-01"), 0u);
  // The line feed and the escape character arrive as the visible texts \n and \x1b, so the message
  // stays one record on one line.
  EXPECT_EQ(count("источник https://a.example/x\\n2026-01-01 00:00:00 ERROR   brisvane.app поддельная\\x1b[31m\n"), 1u);
}

}  // namespace
}  // namespace brisvane::logs
