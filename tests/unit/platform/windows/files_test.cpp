// Windows only: the data folder's files through the Win32 layer. A data
// folder whose path is wide, Cyrillic and holds blanks, through every
// store; a replacement while another handle holds the file open; the
// owner-only DACL read back; the sweep of dead writers' files.

#include "core/files.h"
#include "core/clock.h"
#include "core/endpoints.h"
#include "core/errors.h"
#include "core/logs.h"
#include "core/paths.h"
#include "core/state.h"
#include "harvest/sources.h"
#include "platform/files.h"
#include "support/fake_clock.h"
#include "support/os_files.h"
#include "support/temp_dir.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace brisvane {
namespace {

namespace fs = std::filesystem;

HANDLE open_for_reading(const fs::path& path, DWORD share) {
  return ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string read_handle(HANDLE file) {
  ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char buffer[256];
  DWORD got = 0;
  ::ReadFile(file, buffer, sizeof buffer, &got, nullptr);
  return std::string(buffer, got);
}

std::size_t temporaries_in(const fs::path& dir) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    count += entry.path().filename().wstring().find(L".tmp-") != std::wstring::npos ? 1 : 0;
  }
  return count;
}

TEST(WindowsDataFolder, ACyrillicPathWithBlanksRoundTripsThroughEveryStore) {
  const testing::TempDir temp;
  const paths::DataDir data =
      paths::DataDir::at(temp.path() / paths::from_utf8("Пользователь Иван") / paths::from_utf8("данные brisvane"));
  paths::ensure_dirs(data);
  ASSERT_TRUE(fs::is_directory(data.run_dir));

  Json settings = state::load_settings(data.settings_file);
  settings["location"] = "NL";
  settings["exclude"] = "Москва";
  state::save_settings(settings, data.settings_file);
  EXPECT_EQ(state::load_settings(data.settings_file)["exclude"], "Москва");

  Node node;
  node.protocol = "trojan";
  node.server = "example.org";
  node.port = 443;
  node.name = "Узел «первый»";
  node.outbound = Json::parse(R"({"type": "trojan", "server": "example.org", "server_port": 443})");
  Result result = Result::for_node(node);
  result.alive = true;
  state::save_results({result}, data.cache_file, testing::FakeClock(1'700'000'000.0));
  const state::CachedResults cached = state::load_results(data.cache_file);
  ASSERT_EQ(cached.results.size(), 1u);
  EXPECT_EQ(cached.results[0].name, "Узел «первый»");

  state::save_session(Json{{"pid", 42}, {"mode", "proxy"}}, data.state_file);
  EXPECT_EQ(state::load_session(data.state_file)["pid"], 42);

  const sources::SourceLists lists = sources::SourceLists::of(Environment::from_constants({}));
  const std::vector<std::string> urls = sources::load_sources(data.sources_file, lists);
  EXPECT_FALSE(urls.empty());
  EXPECT_TRUE(fs::exists(data.sources_file));

  // The log of this process, once, in the same folder.
  ASSERT_TRUE(logs::setup(data.app_log));
  logs::get("app").info("запись %s", "в папке с кириллицей");
  const std::string log = files::read_file(data.app_log).value_or("");
  EXPECT_NE(log.find("INFO    brisvane.app запись в папке с кириллицей"), std::string::npos) << log;

  for (const fs::path* file : {&data.settings_file, &data.cache_file, &data.state_file, &data.app_log}) {
    EXPECT_TRUE(testing::is_private_file(*file)) << paths::to_utf8(*file);
  }
  EXPECT_EQ(temporaries_in(data.app_dir), 0u);
}

TEST(WindowsReplace, AReaderThatSharesDeleteKeepsTheOldFileAndNewReadersGetTheNew) {
  if (testing::under_wine()) {
    GTEST_SKIP() << "wine renames over no file that is open, whatever its sharing";
  }
  const testing::TempDir temp;
  const fs::path target = temp.path() / L"settings.json";
  files::write_file(target, "old");
  HANDLE reader = open_for_reading(target, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  files::write_file(target, "new");
  EXPECT_EQ(read_handle(reader), "old");
  ::CloseHandle(reader);
  EXPECT_EQ(files::read_file(target).value_or(""), "new");
  EXPECT_EQ(temporaries_in(temp.path()), 0u);
}

TEST(WindowsReplace, AHolderThatNeverLetsGoFailsTheSaveAndLeavesTheFileWhole) {
  const testing::TempDir temp;
  const fs::path target = temp.path() / L"results.json";
  files::write_file(target, "whole");
  // A reader that does not share delete (what Notepad and many scanners do).
  HANDLE holder = open_for_reading(target, FILE_SHARE_READ);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_THROW(files::write_file(target, "replacement"), FileError);
  ::CloseHandle(holder);
  EXPECT_EQ(files::read_file(target).value_or(""), "whole");
  EXPECT_EQ(temporaries_in(temp.path()), 0u) << "a failed save removes its temporary file";
  files::write_file(target, "replacement");  // once it is let go, the save goes through
  EXPECT_EQ(files::read_file(target).value_or(""), "replacement");
}

TEST(WindowsReplace, SavesWhileAnotherThreadKeepsReadingAllGoThroughWhole) {
  // A save and a load of the same store from two threads (the controller
  // and a background loop): while the name moves to the new file, an open
  // can be refused for a moment, and a reader can keep the file from being
  // replaced (always under wine); both wait their turn.
  const testing::TempDir temp;
  const fs::path target = temp.path() / L"results.json";
  const std::string first(4096, 'a');
  const std::string second(8192, 'b');
  files::write_file(target, first);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Never a failed read (the loaders would take the defaults), never a mix.
      const Outcome<std::optional<std::string>> seen = files::read_file_checked(target);
      if (!seen || !seen.value() || (*seen.value() != first && *seen.value() != second)) {
        ++torn;
      }
      ++reads;
    }
  });
  int failed = 0;
  for (int i = 0; i < 30; ++i) {
    try {
      files::write_file(target, i % 2 == 0 ? second : first);
    } catch (const FileError&) {
      ++failed;
    }
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(temporaries_in(temp.path()), 0u);
}

TEST(WindowsAccess, FilesAndFoldersAreTheUsersAloneAndAnOpenFolderIsNarrowed) {
  if (!testing::access_lists_are_kept()) {
    GTEST_SKIP() << "this system keeps no DACLs (wine derives them from Unix mode bits)";
  }
  const testing::TempDir temp;
  const fs::path dir = temp.path() / L"open" / L"inner";
  platform::create_private_directories(dir);
  EXPECT_TRUE(testing::is_private_folder(dir));
  platform::replace_file(dir / L"file.json", "{}");
  EXPECT_TRUE(testing::is_private_file(dir / L"file.json"));
  platform::append_to_file(dir / L"log.txt", "line\n");
  EXPECT_TRUE(testing::is_private_file(dir / L"log.txt"));

  const fs::path open = temp.path() / L"was-open";
  fs::create_directory(open);
  testing::open_to_everyone(open);
  EXPECT_FALSE(testing::is_private_folder(open));
  platform::make_private_directory(open);
  EXPECT_TRUE(testing::is_private_folder(open));
}

TEST(WindowsSweep, OnlyFilesOfWritersThatNoLongerRunGo) {
  const testing::TempDir temp;
  const auto write = [&](const std::wstring& name) { files::write_file(temp.path() / name, "x"); };
  write(L"results.json.tmp-4294967290-1");  // no such process
  write(L"settings.json.tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-0");
  write(L"notes.tmp-abc-1");
  EXPECT_EQ(platform::sweep_stale_temporaries(temp.path()), 1);
  EXPECT_FALSE(fs::exists(temp.path() / L"results.json.tmp-4294967290-1"));
  EXPECT_EQ(temporaries_in(temp.path()), 2u);
}

}  // namespace
}  // namespace brisvane
