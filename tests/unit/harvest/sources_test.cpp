// sources.txt: creation, reading and synchronisation with the built-in lists.

#include "core/errors.h"
#include "core/files.h"
#include "harvest/sources.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace brisvane::sources {
namespace {

// The function-local static is built on the first call and then shared by the tests that ask for
// it. It comes from an empty set of constants, and the expectations below compare the results with
// DEFAULT_SOURCES and RETIRED_SOURCES, so they hold only while that empty set yields these two
// lists.
const SourceLists& builtin() {
  static const SourceLists LISTS = SourceLists::of(Environment::from_constants({}));
  return LISTS;
}

namespace fs = std::filesystem;

// Copies the views into owned strings, because load_sources and SyncChanges are compared as
// vectors of std::string.
std::vector<std::string> defaults() {
  return {DEFAULT_SOURCES.begin(), DEFAULT_SOURCES.end()};
}

// An absent file yields a marker text, so a comparison fails with a readable message instead of an
// exception.
std::string read(const fs::path& file) {
  return files::read_file(file).value_or("<missing>");
}

void write(const fs::path& file, const std::string& text) {
  files::write_file(file, text);
}

// sources.txt is written with the system's line ends, so that Notepad
// shows it as the user expects.
std::string join_lines(const std::vector<std::string>& lines) {
#ifdef _WIN32
  const char* line_end = "\r\n";
#else
  const char* line_end = "\n";
#endif
  std::string out;
  for (const std::string& line : lines) {
    // Each line gets an end, the last one too. An empty entry therefore becomes a blank line, and
    // an empty list an empty file.
    out += line + line_end;
  }
  return out;
}

// Marks the file so that a later rewrite shows as a changed write time.
fs::file_time_type age(const fs::path& file) {
  // Two days back is far enough that a rewrite shows even where the file system keeps coarse
  // times.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(file, old);
  // Reads the time back instead of returning the requested one: the file system may round it, and
  // a later equality check would then fail on an untouched file.
  return fs::last_write_time(file);
}

TEST(BuiltInSources, HaveTheFixedShape) {
  for (const auto& list : {std::vector<std::string_view>(DEFAULT_SOURCES.begin(), DEFAULT_SOURCES.end()),
                           std::vector<std::string_view>(RETIRED_SOURCES.begin(), RETIRED_SOURCES.end())}) {
    for (std::string_view url : list) {
      SCOPED_TRACE(url);
      EXPECT_TRUE(url.starts_with("https://raw.githubusercontent.com/"));
      // host / owner / repository / branch / path
      const std::string_view rest = url.substr(std::string_view("https://raw.githubusercontent.com/").size());
      EXPECT_GE(std::count(rest.begin(), rest.end(), '/'), 3);
      // For "o/r/main/f.txt" the slashes are at 1, 3 and 8, so second is 3, third is 8, and the
      // branch is the 8 - 3 - 1 = 4 characters from position 4: "main".
      const std::size_t third = rest.find('/', rest.find('/', rest.find('/') + 1) + 1);
      const std::size_t second = rest.find('/', rest.find('/') + 1);
      const std::string_view branch = rest.substr(second + 1, third - second - 1);
      EXPECT_TRUE(branch == "main" || branch == "master") << branch;
    }
  }
  // The lists must not overlap, since synchronising drops retired URLs and appends missing
  // defaults: a shared URL would fall under both rules.
  for (std::string_view retired : RETIRED_SOURCES) {
    EXPECT_EQ(std::find(DEFAULT_SOURCES.begin(), DEFAULT_SOURCES.end(), retired), DEFAULT_SOURCES.end()) << retired;
  }
  // Sorting a copy puts equal URLs side by side, so adjacent_find reaches the end only if no
  // default occurs twice.
  std::vector<std::string> sorted = defaults();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(LoadSources, FirstUseCreatesTheFileWithCommentAndDefaults) {
  testing::TempDir dir;
  // Neither parent folder exists yet, so loading has to create them as well as the file.
  const fs::path file = dir.path() / "nested" / "folder" / "sources.txt";

  EXPECT_EQ(load_sources(file, builtin()), defaults());
  std::vector<std::string> expected{std::string(SOURCES_COMMENT)};
  const std::vector<std::string> urls = defaults();
  expected.insert(expected.end(), urls.begin(), urls.end());
  EXPECT_EQ(read(file), join_lines(expected));
  // Pins the exact comment text; changing the constant means changing this literal too.
  EXPECT_EQ(std::string(SOURCES_COMMENT), "# По одному URL подписки в строке. '#' — комментарий.");

  // Synchronising a fresh file changes nothing and does not rewrite it.
  const auto written = age(file);
  const SyncChanges changes = sync_defaults(file, builtin());
  EXPECT_TRUE(changes.added.empty());
  EXPECT_TRUE(changes.removed.empty());
  EXPECT_EQ(fs::last_write_time(file), written);
}

TEST(LoadSources, ReadsAnyLineBreakTrimsAndKeepsOrderAndDuplicates) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "sources.txt";
  // A byte-order mark, CR LF, a lone CR, blanks around entries, an indented
  // comment, a duplicate and a line that is no URL at all.
  write(file,
        "\xEF\xBB\xBF# comment\r\nhttps://a.example/1\r\n   \r\n\t https://b.example/2  \r"
        "   # indented comment\nnot a url\nhttps://a.example/1");
  // Entries are not checked for being URLs, so "not a url" comes through. The mark before the
  // first "#" must go, or that comment would be read as an entry. The last entry counts although
  // no line break follows it.
  EXPECT_EQ(load_sources(file, builtin()), (std::vector<std::string>{"https://a.example/1", "https://b.example/2", "not a url",
                                                          "https://a.example/1"}));
}

TEST(LoadSources, RefusesTextThatIsNotUtf8) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "sources.txt";
  // The bytes FF and FE occur nowhere in valid UTF-8.
  write(file, "https://a.example/\xFF\xFE\n");
  EXPECT_THROW((void)load_sources(file, builtin()), ValueError);
  EXPECT_THROW((void)sync_defaults(file, builtin()), ValueError);
}

TEST(LoadSources, AFileThatExistsButCannotBeReadFails) {
  // A scan must never run silently without the user's own sources.
  testing::TempDir dir;
  const fs::path file = dir.path() / "sources.txt";
  // A directory at this path exists but cannot be read as a file, unlike an absent file, which
  // loading answers by creating the defaults.
  fs::create_directory(file);
  EXPECT_THROW((void)load_sources(file, builtin()), FileError);
  EXPECT_THROW((void)sync_defaults(file, builtin()), FileError);
}

TEST(SyncDefaults, DropsRetiredAppendsMissingAndKeepsEverythingElse) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "sources.txt";
  const std::vector<std::string> all = defaults();
  // One retired URL, one own URL, comments, a blank line and 13 defaults
  // (the fifth is missing).
  std::vector<std::string> lines{"# мои источники", std::string(RETIRED_SOURCES[2]), "", "  https://own.example/sub  "};
  // Index 4 is left out, so all[4] is the one default that synchronising has to add.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i != 4) {
      lines.push_back(all[i]);
    }
  }
  lines.emplace_back("# конец");
  write(file, join_lines(lines));

  const SyncChanges changes = sync_defaults(file, builtin());
  EXPECT_EQ(changes.added, std::vector<std::string>{all[4]});
  EXPECT_EQ(changes.removed, std::vector<std::string>{std::string(RETIRED_SOURCES[2])});

  std::vector<std::string> expected = lines;
  // Index 1 is the retired URL. The blank line and the blanks around the own URL stay as written,
  // so kept lines are not trimmed in the file.
  expected.erase(expected.begin() + 1);
  // The missing default goes to the very end, after the closing comment, not back to its place
  // between its neighbours.
  expected.push_back(all[4]);
  EXPECT_EQ(read(file), join_lines(expected));

  // Now in step: a second pass changes nothing.
  const auto written = age(file);
  const SyncChanges again = sync_defaults(file, builtin());
  EXPECT_TRUE(again.added.empty());
  EXPECT_TRUE(again.removed.empty());
  EXPECT_EQ(fs::last_write_time(file), written);
}

TEST(SyncDefaults, CommentedDefaultComesBackAndCommentedRetiredStays) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "sources.txt";
  // A "#" before a default makes it count as missing, and one before a retired URL protects that
  // line. The third line is an active entry: its blanks and tab are ignored when matching, so it
  // is removed.
  std::vector<std::string> lines{"#" + defaults()[0], "# " + std::string(RETIRED_SOURCES[0]),
                                 "  " + std::string(RETIRED_SOURCES[1]) + "\t"};
  const std::vector<std::string> all = defaults();
  // Starts at the second default, so the first is present only as a comment.
  lines.insert(lines.end(), all.begin() + 1, all.end());
  write(file, join_lines(lines));

  const SyncChanges changes = sync_defaults(file, builtin());
  EXPECT_EQ(changes.added, std::vector<std::string>{all[0]});
  EXPECT_EQ(changes.removed, std::vector<std::string>{std::string(RETIRED_SOURCES[1])});

  // Both comment lines survive, so the first default ends up in the file twice: commented out at
  // the top and active at the end.
  std::vector<std::string> expected{lines[0], lines[1]};
  expected.insert(expected.end(), all.begin() + 1, all.end());
  expected.push_back(all[0]);
  EXPECT_EQ(read(file), join_lines(expected));
}

}  // namespace
}  // namespace brisvane::sources
