/*
 * Checks the JSON files kept on disk for settings, scan results and the session. A test mostly
 * plants raw bytes, loads them through the store, and then compares both the value returned and
 * the bytes left behind. Missing or damaged input gives defaults or an empty value, while a failed
 * write throws FileError. Loading settings may itself write, when an old file is moved to the new
 * mode, so several tests check the file after a load as well as after a save.
 */
#include "core/state.h"
#include "core/errors.h"
#include "core/files.h"
#include "support/fake_clock.h"
#include "support/os_files.h"
#include "support/temp_dir.h"
#include "platform/files.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <fstream>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

namespace brisvane::state {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact on Windows too, where text mode would turn "\n" into "\r\n".
// The stream is a temporary, closed at the end of the statement, so the file is complete before a
// loader opens it.
void write_raw(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// A file that is absent or cannot be read becomes a marker text, so a comparison fails with
// something readable and does not throw.
std::string read_raw(const fs::path& path) {
  return files::read_file(path).value_or("<missing>");
}

// The test framework builds a new fixture for each test, so no file passes from one test to the
// next.
class Stores : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration.
  testing::TempDir dir_;
  fs::path settings_ = dir_.path() / "settings.json";
  fs::path cache_ = dir_.path() / "results.json";
  // The "run" folder is not made here, so saving a session has to create it.
  fs::path session_ = dir_.path() / "run" / "session.json";
};

TEST_F(Stores, NoSettingsFileGivesTheDefaultsAndWritesNothing) {
  const Json settings = load_settings(settings_);
  EXPECT_EQ(settings, default_settings());
  // Pins the number of defaults, so a key added or dropped has to be changed here as well. The 15
  // in the next test is these 14 and the file's own key.
  EXPECT_EQ(settings.size(), 14u);
  EXPECT_EQ(settings["mode"], "tun");
  EXPECT_FALSE(fs::exists(settings_));
}

// Without the "tun_default_applied" mark, a stored "proxy" is overridden with "tun", and the mark
// is saved with it. The next load finds the mark, so a later choice of proxy stands.
TEST_F(Stores, OldFileWithoutTheMarkMovesToTunOnceAndIsSaved) {
  write_raw(settings_, R"({"mode": "proxy", "own_key": [1, 2]})");
  const Json settings = load_settings(settings_);
  EXPECT_EQ(settings["mode"], "tun");
  EXPECT_EQ(settings["tun_default_applied"], true);
  const Json on_disk = Json::parse(read_raw(settings_));
  EXPECT_EQ(on_disk.size(), 15u);
  EXPECT_EQ(on_disk["own_key"], Json::parse("[1, 2]"));
  // The first 20 characters reach into the indent of the second line, which pins both the indent
  // and "mode" as the first key.
  EXPECT_EQ(read_raw(settings_).substr(0, 20), "{\n  \"mode\": \"tun\",\n ");
}

TEST_F(Stores, MarkedFileKeepsProxyAndIsNotRewritten) {
  const std::string stored = R"({"mode": "proxy", "tun_default_applied": true, "top": 3})";
  write_raw(settings_, stored);
  const Json settings = load_settings(settings_);
  EXPECT_EQ(settings["mode"], "proxy");
  EXPECT_EQ(settings["top"], 3);
  // Not in the stored text, so it comes from the defaults. That filling stays in memory: the file
  // is compared byte for byte below.
  EXPECT_EQ(settings["kill_switch"], true);
  EXPECT_EQ(read_raw(settings_), stored);
  // Stored values win and keep their place in the defaults' order; own keys follow.
  EXPECT_EQ(settings.begin().key(), "mode");
}

TEST_F(Stores, DamagedSettingsGiveTheDefaultsAndStayOnDisk) {
  // Valid JSON that is not an object, such as a list or a string, counts as damaged just like a
  // torn text. The file must stay as it was, or the user would lose what could still be repaired
  // by hand.
  const std::string damaged[] = {"",           "{\"mode\": \"pro",    "not json", "[1, 2]", "\"text\"",
                                 "\xff\xfe{}", "{\"mode\": \"\xff\"}"};
  for (const std::string& text : damaged) {
    write_raw(settings_, text);
    EXPECT_EQ(load_settings(settings_), default_settings()) << text;
    EXPECT_EQ(read_raw(settings_), text);
  }
}

// Unlike a damaged file, one that cannot be read at all is the user's to
// fix: the loader says why, so that the run can tell them.
TEST_F(Stores, AnUnreadableSettingsFileGivesTheDefaultsAndSaysWhy) {
  EXPECT_EQ(read_settings(settings_).unreadable, "");  // no file
  write_raw(settings_, "not json");
  EXPECT_EQ(read_settings(settings_).unreadable, "");
  fs::remove(settings_);
  // A folder in the file's place cannot be read even by root, who would pass over permission bits.
  // The inner folder shows below that the loader did not clear the place.
  fs::create_directories(settings_ / "inside");
  const LoadedSettings loaded = read_settings(settings_);
  EXPECT_EQ(loaded.settings, default_settings());
  EXPECT_NE(loaded.unreadable, "");
  EXPECT_TRUE(fs::is_directory(settings_ / "inside"));
}

TEST_F(Stores, SettingsSaveWritesTwoSpaceIndentWithNonAsciiAsItself) {
  Json settings = default_settings();
  settings["location"] = "Россия";
  save_settings(settings, settings_);
  EXPECT_NE(read_raw(settings_).find("\n  \"location\": \"Россия\",\n"), std::string::npos);
  EXPECT_EQ(load_settings(settings_), settings);
  // Nothing is left beside the file by the atomic replacement.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(Stores, ResultsRoundTripOnOneLine) {
  Node node;
  node.protocol = "trojan";
  node.server = "example.org";
  node.port = 443;
  node.name = "Узел";
  node.outbound = Json::parse(R"({"type": "trojan", "server": "example.org", "server_port": 443})");
  Result alive = Result::for_node(node);
  alive.alive = true;
  alive.latency_ms = 120.0;
  Result dead = Result::for_node(node);
  dead.error = "TimeoutError: время ожидания истекло";
  // The half second shows that the time is stored with its fraction; .5 is exact in a double, so
  // the text below is stable.
  const testing::FakeClock clock(1'700'000'000.5);
  save_results({alive, dead}, cache_, clock);

  const std::string text = read_raw(cache_);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a "starts with"
  // check that also pins the order of the keys.
  EXPECT_EQ(text.rfind("{\"saved_at\": 1700000000.5, \"results\": [", 0), 0u);
  EXPECT_NE(text.find("\"name\": \"Узел\""), std::string::npos);
  const CachedResults loaded = load_results(cache_);
  ASSERT_EQ(loaded.results.size(), 2u);
  EXPECT_EQ(loaded.results[0], alive);
  EXPECT_EQ(loaded.results[1], dead);
  EXPECT_GT(loaded.saved_at, 1.7e9);
}

TEST_F(Stores, ResultsLoaderNeverFails) {
  struct Case {
    std::string text;
    std::size_t results;
    double saved_at;
  };
  // There is no "alive" here, and an entry built from these fields still loads, so that key may be
  // absent.
  const std::string fields = R"("key": "k", "name": "n", "protocol": "trojan", "endpoint": "h:1")";
  const std::string node =
      R"("node": {"protocol": "trojan", "server": "h", "port": 1, "name": "n", "outbound": {"type": "trojan"}})";
  const std::string good = "{" + fields + ", " + node + "}";
  // Time and entries are read independently: a file with only "saved_at" keeps its 7, and one with
  // only results gets 0. Torn text gives up both, even where the 12.5 was complete. In the last
  // row, six entries leave two: a number, an entry with only a key, one whose "alive" is 1 and not
  // a boolean, and one with an incomplete node all go.
  const Case cases[] = {
      {"", 0, 0.0},
      {"{\"saved_at\": 12.5, \"results\": [", 0, 0.0},
      {"[]", 0, 0.0},
      {"{\"results\": [" + good + "]}", 1, 0.0},
      {"{\"saved_at\": 7}", 0, 7.0},
      {"{\"saved_at\": null, \"results\": []}", 0, 0.0},
      {"{\"saved_at\": \"x\", \"results\": {}}", 0, 0.0},
      // Entries the system would never write are skipped, the rest kept.
      {"{\"saved_at\": 1.0, \"results\": [" + good + ", 5, {\"key\": \"k\"}, {" + fields + ", \"alive\": 1, " + node +
           "}, {" + fields + R"(, "node": {"protocol": "x"}}, )" + good + "]}",
       2, 1.0},
  };
  for (const Case& c : cases) {
    write_raw(cache_, c.text);
    const CachedResults loaded = load_results(cache_);
    EXPECT_EQ(loaded.results.size(), c.results) << c.text;
    EXPECT_EQ(loaded.saved_at, c.saved_at) << c.text;
  }
  EXPECT_TRUE(load_results(dir_.path() / "absent.json").results.empty());
}

// A cached result is re-tested and connected through its node: an entry
// without one would make every scan and connection fail, so it is no result.
TEST_F(Stores, ResultsWithoutANodeAreSkipped) {
  // Everything but the node is in order, even "alive", so only the node can be why an entry is
  // dropped. It is tried absent, empty and null.
  const std::string fields = R"("key": "k", "name": "n", "protocol": "trojan", "endpoint": "h:1", "alive": true)";
  for (const std::string& node : {std::string(), std::string(R"(, "node": {})"), std::string(R"(, "node": null)")}) {
    write_raw(cache_, R"({"saved_at": 1.0, "results": [{)" + fields + node + "}]}");
    EXPECT_TRUE(load_results(cache_).results.empty()) << node;
  }
}

TEST_F(Stores, AnUnreadableCacheIsEmptyAndSaysWhy) {
  EXPECT_EQ(load_results(cache_).unreadable, "");  // no file
  write_raw(cache_, "{\"results\": [");
  // The reason is given only when reading the file fails; text that was read but does not parse
  // leaves it empty.
  EXPECT_EQ(load_results(cache_).unreadable, "");  // torn: empty, as after a crash
  fs::remove(cache_);
  fs::create_directories(cache_);
  const CachedResults loaded = load_results(cache_);
  EXPECT_TRUE(loaded.results.empty());
  EXPECT_NE(loaded.unreadable, "");
}

TEST_F(Stores, SessionSaveLoadClear) {
  EXPECT_EQ(load_session(session_), Json::object());
  const Json record = Json::parse(R"({"pid": 42, "port": 12080, "mode": "proxy", "nodes": ["h:1"]})");
  save_session(record, session_);
  EXPECT_EQ(load_session(session_), record);
  EXPECT_EQ(read_raw(session_).substr(0, 14), "{\n  \"pid\": 42,");
  clear_session(session_);
  EXPECT_FALSE(fs::exists(session_));
  EXPECT_EQ(load_session(session_), Json::object());
  clear_session(session_);  // a second clear is no error
  // JSON of the wrong type reads as an empty object, the same as no session at all.
  write_raw(session_, "[1]");
  EXPECT_EQ(load_session(session_), Json::object());
}

TEST_F(Stores, WriteFailureReachesTheCaller) {
  // A plain file where the parent folder should be stops the write for any user, root included.
  write_raw(dir_.path() / "blocker", "a file where a folder should be");
  EXPECT_THROW(save_settings(default_settings(), dir_.path() / "blocker" / "settings.json"), FileError);
  EXPECT_THROW(save_results({}, dir_.path() / "blocker" / "results.json", testing::FakeClock()), FileError);
}

#ifndef _WIN32
// A write that fails even for root: a file size limit below the file's size.
class FileSizeLimit {
 public:
  // Going over the limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored, the write returns an error that the store can report.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
    // limit, which the destructor relies on.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(Stores, AFailedMigrationSaveReachesTheCallerAndLeavesTheFile) {
  const std::string stored = R"({"mode": "proxy"})";
  write_raw(settings_, stored);
  {
    // The limit holds for the whole process, so the 17 bytes of the stored file are written before
    // it, and the block ends it before the load that must succeed.
    const FileSizeLimit limit(8);
    EXPECT_THROW((void)load_settings(settings_), FileError);
  }
  EXPECT_EQ(read_raw(settings_), stored);
  EXPECT_EQ(platform::sweep_stale_temporaries(dir_.path()), 0) << "a failed write removes its own temporary file";
  EXPECT_EQ(load_settings(settings_)["mode"], "tun");  // once the disk takes it, the move happens
}
#endif

TEST_F(Stores, FilesAreTheUsersOwnAndALinkedSettingsFileStaysALink) {
  const fs::path real = dir_.path() / "elsewhere" / "real-settings.json";
  // The mark keeps the load below from saving anything, so the explicit save is the only write
  // that goes through the link.
  write_raw(real, R"({"mode": "proxy", "tun_default_applied": true})");
  save_session(Json::object({{"pid", 7}}), session_);
  EXPECT_TRUE(testing::is_private_file(session_));
  EXPECT_TRUE(testing::is_private_folder(session_.parent_path()));
  // The session checks come first so that they still run where links cannot be made and the rest
  // is skipped.
  if (!testing::make_symlink(real, settings_)) {
    GTEST_SKIP() << "this system lets the user make no symbolic links (wine, or Windows without Developer Mode)";
  }
  Json settings = load_settings(settings_);
  settings["top"] = 3;
  save_settings(settings, settings_);
  EXPECT_TRUE(testing::is_symlink(settings_));
  EXPECT_EQ(Json::parse(read_raw(real))["top"], 3);
  // The target was made by a plain stream, so its private rights have to come from the save.
  EXPECT_TRUE(testing::is_private_file(real));
}

TEST_F(Stores, TemporaryFilesOfDeadWritersAreSweptAndLiveOnesKept) {
  // A pid far above any the system hands out stands for a writer that died.
  write_raw(dir_.path() / "results.json.tmp-999999999-3", "torn");
  // The name carries the writer's process id after "tmp-". This test's own id is that of a running
  // process, so the file counts as still being written.
  const std::string live = "settings.json.tmp-" + std::to_string(platform::current_process_id()) + "-0";
  write_raw(dir_.path() / live, "in progress");
  // "abc" is no process id, so the name does not fit the pattern and the file is left alone.
  write_raw(dir_.path() / "notes.tmp-abc-1", "not ours");
  EXPECT_EQ(platform::sweep_stale_temporaries(dir_.path()), 1);
  EXPECT_FALSE(fs::exists(dir_.path() / "results.json.tmp-999999999-3"));
  EXPECT_TRUE(fs::exists(dir_.path() / live));
  EXPECT_TRUE(fs::exists(dir_.path() / "notes.tmp-abc-1"));
}

TEST(CountryCodes, SplitTrimUpperAndDropEmpty) {
  EXPECT_EQ(country_codes(" nl, de ,,fi,"), (std::vector<std::string>{"NL", "DE", "FI"}));
  EXPECT_TRUE(country_codes("").empty());
  EXPECT_TRUE(country_codes(" , ").empty());
}

}  // namespace
}  // namespace brisvane::state
