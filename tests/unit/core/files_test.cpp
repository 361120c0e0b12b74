// Reading a whole file tells three things apart: its bytes (an empty file
// among them), no file at all, and something there that cannot be read.

#include "core/files.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace brisvane::files {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, TellsBytesNoFileAndAnUnreadableOneApart) {
  const testing::TempDir dir;
  enum class Expect { Bytes, None, Unreadable };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // given the file's path, in a folder that exists
    Expect expect;
    std::string bytes;
  };
  const std::string binary("a\0b\r\n\xFF", 6);
  const Case cases[] = {
      {"bytes as written", [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << binary; }, Expect::Bytes,
       binary},
      {"an empty file is no missing one", [](const fs::path& p) { std::ofstream(p, std::ios::binary).flush(); },
       Expect::Bytes, ""},
      {"no file", [](const fs::path&) {}, Expect::None},
      {"no folder of it either", [](const fs::path& p) { fs::remove(p.parent_path()); }, Expect::None},
      {"a folder in its place", [](const fs::path& p) { fs::create_directory(p); }, Expect::Unreadable},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir.path() / ("d" + std::to_string(n++)) / "file";
    fs::create_directories(path.parent_path());
    c.make(path);
    const std::optional<std::string> bytes = c.expect == Expect::Bytes ? std::optional(c.bytes) : std::nullopt;
    const Outcome<std::optional<std::string>> read = read_file_checked(path);
    ASSERT_EQ(read.ok(), c.expect != Expect::Unreadable);
    if (read.ok()) {
      EXPECT_EQ(read.value(), bytes);
    } else {
      EXPECT_EQ(read.failure().kind, "FileError");
      EXPECT_FALSE(read.failure().message.empty());
    }
    // The lenient form reads an unreadable file as none, for the loaders.
    EXPECT_EQ(read_file(path), bytes);
  }
}

}  // namespace
}  // namespace brisvane::files
