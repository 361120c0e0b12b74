// The reader's only trace: a debug record for a link that a reader failed
// on. Kept apart because it turns the log on at DEBUG for its process.

#include "core/logs.h"
#include "core/paths.h"
#include "links/parsers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brisvane::parsers {
namespace {

const paths::DataDir& data() {
  static const paths::DataDir folder = paths::DataDir::from_environment();
  return folder;
}

std::vector<std::string> parser_lines() {
  std::ifstream in(data().app_log, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" brisvane.parsers ") != std::string::npos) {
      lines.push_back(line.substr(line.find("не разобрал")));
    }
  }
  return lines;
}

TEST(ParsersLog, FailuresInsideAReaderAreRecordedAtDebug) {
  // A fresh log, so that the test reads only its own records on a rerun.
  std::error_code ignored;
  std::filesystem::remove(data().app_log, ignored);
  paths::ensure_dirs(data());
  logs::setup(data().app_log, logs::Level::Debug);
  const std::string long_link = "vmess://" + std::string(92, 'A');
  std::string wide = "vmess://";
  for (int i = 0; i < 70; ++i) {
    wide += "\xd0\x96";  // Ж
  }
  EXPECT_FALSE(parse_uri("trojan://p@h.example:99999"));     // fails inside the reader
  EXPECT_FALSE(parse_uri("tuic://u:p@h.example:443"));       // unknown scheme: no record
  EXPECT_FALSE(parse_uri("vless://@h.example:443"));         // a part missing: no record
  EXPECT_FALSE(parse_uri("ss://YWVzOnB3@h:1?plugin=obfs"));  // plugin: no record
  EXPECT_FALSE(parse_uri(long_link));
  EXPECT_FALSE(parse_uri(wide));
  std::string wide_cut = "vmess://";
  for (int i = 0; i < 52; ++i) {
    wide_cut += "\xd0\x96";
  }
  EXPECT_EQ(parser_lines(), (std::vector<std::string>{
                                "не разобрал trojan://p@h.example:99999: порт вне 0..65535",
                                "не разобрал " + long_link.substr(0, 60) + ": неверный JSON",
                                "не разобрал " + wide_cut + ": неверный base64",  // 60 characters, not bytes
                            }));
}

}  // namespace
}  // namespace brisvane::parsers
