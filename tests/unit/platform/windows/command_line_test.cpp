// Windows only: arguments quoted for CreateProcessW come back exactly as
// given, both through the system's own parser and through a real child's
// C runtime (the fake engine echoes nothing, so brisvane.exe's log does:
// it records its command line).

#include "core/files.h"
#include "core/paths.h"
#include "platform/windows/win32.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::platform::win32 {
namespace {

std::vector<std::string> parsed(const std::wstring& line) {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) {
    out.push_back(narrow(arguments[i]));
  }
  ::LocalFree(arguments);
  return out;
}

TEST(CommandLine, ArgumentsComeBackAsGiven) {
  const std::vector<std::string> cases[] = {
      {"run", "-c", "C:\\Users\\Иван Петров\\AppData\\Local\\brisvane\\run\\active.json"},
      {""},
      {"a b", "\t", "two  blanks"},
      {"\"quoted\"", "in\"side", "\\\"", "\\\\\""},
      {"C:\\folder\\", "C:\\folder with blank\\", "trailing\\\\"},
      {"\\\\server\\share\\file", "a\\b", "a\\\\b"},
      {"Москва 🇷🇺", "ü"},
  };
  for (const std::vector<std::string>& args : cases) {
    const std::wstring line = command_line_of(L"C:\\Program Files\\brisvane\\sing-box.exe", args);
    EXPECT_EQ(parsed(line), args) << narrow(line);
  }
  // The program's own name is read without escapes.
  int count = 0;
  wchar_t** back = ::CommandLineToArgvW(command_line_of(L"C:\\Program Files\\x.exe", {}).c_str(), &count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::wstring(back[0]), L"C:\\Program Files\\x.exe");
  ::LocalFree(back);
}

TEST(CommandLine, AProgramReadsCyrillicBlankArgumentsWhole) {
  // brisvane.exe logs its command line at start; a data folder and a URL
  // with blanks and Cyrillic must arrive as one argument each.
  const testing::TempDir temp;
  const std::filesystem::path home = temp.path() / paths::from_utf8("Мои данные");
  const std::string url = "http://127.0.0.1:9/путь с пробелом?q=\"да\"";
  const testing::ProgramRun run =
      testing::run_program(testing::build_program("brisvane"), {"fetch", url},
                           {.environment = {{"BRISVANE_HOME", paths::to_utf8(home)}}, .input = std::nullopt});
  const std::string log = files::read_file(home / "run" / "brisvane.log").value_or("");
  EXPECT_NE(log.find("fetch " + url), std::string::npos) << log << run.err;
  EXPECT_NE(run.out.find("путь с пробелом"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace brisvane::platform::win32
