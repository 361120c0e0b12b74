// Configuration files as the engine reads them, the outbound an engine's
// error names, and where batch engines listen.

#include "engine/config_files.h"
#include "platform/files.h"
#include "engine/processes.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "support/os_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brisvane::engine {
namespace {

namespace fs = std::filesystem;

const Json CONFIG = Json::parse(R"({"log": {"disabled": true},
  "outbounds": [{"type": "direct", "tag": "Москва\n🇷🇺"}, {"type": "direct", "tag": "b"}]})");

// A process that runs and is not this one: the test's parent on Linux,
// whatever the snapshot names first elsewhere.
platform::ProcessId another_running_process() {
  for (const platform::ProcessEntry& entry : platform::list_processes()) {
    // The snapshot may be out of date by now, so each process is asked about again before its pid
    // is used.
    if (entry.pid != platform::current_process_id() && platform::process_alive(entry.pid)) {
      return entry.pid;
    }
  }
  // Zero means none was found; the caller asserts against it.
  return 0;
}

std::string slurp(const fs::path& path) {
  // Binary mode keeps CR LF from being turned into LF on Windows, so comparisons see the bytes on
  // disk.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ConfigFiles, WorkingFileIsIndentedWithCrLfAndAsciiOnly) {
  EXPECT_EQ(working_config_text(CONFIG),
            "{\r\n"
            "  \"log\": {\r\n"
            "    \"disabled\": true\r\n"
            "  },\r\n"
            "  \"outbounds\": [\r\n"
            "    {\r\n"
            "      \"type\": \"direct\",\r\n"
            "      \"tag\": \"\\u041c\\u043e\\u0441\\u043a\\u0432\\u0430\\n\\ud83c\\uddf7\\ud83c\\uddfa\"\r\n"
            "    },\r\n"
            "    {\r\n"
            "      \"type\": \"direct\",\r\n"
            "      \"tag\": \"b\"\r\n"
            "    }\r\n"
            "  ]\r\n"
            "}");
}

TEST(ConfigFiles, TemporaryFileIsOneLinePrivateAndGoesWithItsObject) {
  fs::path path;
  {
    // The inner block bounds the object's life: the file must exist up to the closing brace and be
    // gone right after it.
    const TemporaryConfig file(CONFIG);
    path = file.path();
    EXPECT_EQ(path.extension(), ".json");
    // The pid in the name ties the file to its writer; the clean-up of leftovers goes by it.
    EXPECT_TRUE(path.filename().string().starts_with("brisvane-engine-" + std::to_string(platform::current_process_id()) + "-"));
    // A folder of the user's own: the secrets in it are nobody else's to list.
    EXPECT_EQ(path.parent_path(), platform::private_temp_directory());
    EXPECT_TRUE(fs::is_directory(path.parent_path()));
    EXPECT_TRUE(testing::is_private_folder(path.parent_path()));
    EXPECT_EQ(slurp(path),
              R"({"log": {"disabled": true}, "outbounds": [{"type": "direct", "tag": )"
              R"("\u041c\u043e\u0441\u043a\u0432\u0430\n\ud83c\uddf7\ud83c\uddfa"}, {"type": "direct", "tag": "b"}]})");
    EXPECT_TRUE(testing::is_private_file(path));
    // Same process, same content, both objects alive: only the last part of the name can keep the
    // two files apart.
    const TemporaryConfig other(CONFIG);
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(ConfigFiles, LeftoversOfKilledRunsAreRemovedAndLiveRunsFilesKept) {
  // A pid above any the system hands out stands for a run that was killed.
  const fs::path folder = platform::private_temp_directory();
  const fs::path dead = folder / "brisvane-engine-999999999-aaaaaa.json";
  const platform::ProcessId running = another_running_process();
  // Pid 0 would make the name below stand for no running process, so the test stops here.
  ASSERT_NE(running, 0u);
  const fs::path live = folder / ("brisvane-engine-" + std::to_string(running) + "-bbbbbb.json");
  // Each unnamed stream is closed at the end of its statement, so both files are complete before
  // the clean-up looks at them.
  std::ofstream(dead) << "{}";
  std::ofstream(live) << "{}";
  remove_killed_runs_configs(folder);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live)) << "a running writer's file stays";
  // The folder is the real one that runs share, not a test's own, so the kept file has to be
  // removed by hand.
  fs::remove(live);
}

TEST(RejectedOutbound, TheIndexTheEngineNames) {
  struct Case {
    std::string errors;
    int index;
  };
  // The expected value is the first index after "outbound" or "outbounds", and -1 when there is
  // none to use. "inbounds[4]" must not match, empty brackets hold no number, and the twenty-digit
  // index does not fit 64 bits.
  const Case cases[] = {
      {"FATAL[0000] decode config at /tmp/c.json: outbounds[17].password: json: unknown field \"password\"", 17},
      {"\x1b[31mFATAL\x1b[0m[0000] decode config at /tmp/c.json: outbounds[2].tls.foo: json: unknown field", 2},
      // Building an outbound names it in the singular.
      {"FATAL[0000] initialize outbound[3]: unknown method: rot13", 3},
      {"outbounds[0]", 0},
      {"outbounds[1].x and later outbounds[2].y", 1},
      {"FATAL[0000] duplicate outbound/endpoint tag: n0", -1},
      {"decode config at /tmp/c.json: invalid character '}' looking for beginning of value: row 5, column 3", -1},
      {"inbounds[4].listen_port: json: cannot unmarshal", -1},
      {"outbounds[].type", -1},
      {"outbounds[99999999999999999999].x", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejected_outbound(c.errors), c.index) << c.errors;
  }
}

TEST(BatchPorts, BelowTheSystemsOwnPortsElseAboveThemElseTheLowestUnprivilegedOnes) {
  struct Case {
    const char* what;
    platform::PortRange ephemeral;
    platform::PortRange batch;
  };
  // The full span is 8192 ports: 32768 - 8192 = 24576. Below 9000 there are 7976 ports from 1024
  // up, which is still enough; below 1500 there are 476, so the range moves above 60999. With 976
  // below and 935 above, the answer is 1024 to 9215, even though that overlaps the system's range.
  const std::vector<Case> cases = {
      {"Linux's default", {32768, 60999}, {24576, 32767}},
      {"Windows' default", {49152, 65535}, {40960, 49151}},
      {"less room below than the span", {9000, 60999}, {1024, 8999}},
      {"too little room below", {1500, 60999}, {61000, 65535}},
      {"too little room either side", {2000, 64600}, {1024, 9215}},
      {"the whole range the system's", {1024, 65535}, {1024, 9215}},
  };
  for (const Case& c : cases) {
    const platform::PortRange got = batch_ports_of(c.ephemeral);
    EXPECT_EQ(got.low, c.batch.low) << c.what;
    EXPECT_EQ(got.high, c.batch.high) << c.what;
  }
}

}  // namespace
}  // namespace brisvane::engine
