// `check -c` of the stand-in against the engine's verdicts: the table of 91
// edits (tests/data/sing-box-schema), the configurations the builder writes,
// and the error forms the batch tester reads.

#include "config_shapes.h"
#include "lab_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace brisvane::lab::testing {
namespace {

const std::filesystem::path DATA = BRISVANE_TEST_DATA;

// A missing file gives an empty stream, on which parse throws, so the test fails at once instead
// of running on an empty document.
Json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return Json::parse(in);
}

struct TableRow {
  int number = 0;
  std::string edit;
  std::string engine;  // the engine's verdict, e.g. "reject \"unsupported flow\""
  std::string stage;   // parse, build, start, run, -
};

// Blank lines and lines that start with # are skipped. A row needs at least five columns; the
// third is split off but not kept. A shorter row makes at() throw.
std::vector<TableRow> read_table() {
  std::ifstream in(DATA / "sing-box-schema" / "engine-check-cases.tsv");
  std::vector<TableRow> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') {
      continue;
    }
    std::vector<std::string> columns;
    std::stringstream split(line);
    // getline gives no column for an empty last cell, so "a", tab, "b", tab splits into two
    // columns. A stage that does not apply therefore needs its "-" in the table.
    for (std::string column; std::getline(split, column, '\t');) {
      columns.push_back(column);
    }
    rows.push_back({std::stoi(columns.at(0)), columns.at(1), columns.at(3), columns.at(4)});
  }
  return rows;
}

// `check` runs decoding and construction only: what the engine refuses at
// start-up, or per connection, passes it.
bool check_refuses(const TableRow& row) {
  return row.engine.starts_with("reject") && (row.stage == "parse" || row.stage == "build");
}

// Writes over the previous file of the same name. The default name matters: the table test looks
// for the path of config.json in the messages of the parse stage.
ProcessResult check(const TempDir& dir, const Json& config, const std::string& name = "config.json") {
  auto file = dir.write(name, config.dump());
  return run_process({engine_program().string(), "check", "-c", file.string()});
}

// Matches a red FATAL, the counter 0000 and one message, which is group 1. Since regex_match must
// cover the whole of stderr, a second line or a missing final newline counts as another form.
const std::regex FATAL_LINE("^\x1b\\[31mFATAL\x1b\\[0m\\[0000\\] ([^\n]*)\n$");

// The message of a one-line fatal error, or "" when stderr has another form.
std::string fatal_message(const ProcessResult& result) {
  std::smatch match;
  return std::regex_match(result.err, match, FATAL_LINE) ? match[1].str() : std::string();
}

// Reads the first index in either spelling: "outbounds[17].passwd" from decoding and
// "outbound[17]" from construction both give 17. An index of inbounds does not match.
std::optional<int> named_outbound(const std::string& message) {
  std::smatch match;
  static const std::regex pattern("outbounds?\\[(\\d+)\\]");
  if (std::regex_search(message, match, pattern)) {
    return std::stoi(match[1]);
  }
  return std::nullopt;
}

// Walks the table and the list of patches side by side, one check process per row. An ASSERT
// inside the loop ends the whole test, while a failed EXPECT lets the later rows run.
TEST(EngineCheck, EveryEditOfTheTableGetsTheEnginesVerdict) {
  TempDir dir;
  Json base = read_json(DATA / "lab-engine" / "check-base.json");
  Json cases = read_json(DATA / "lab-engine" / "check-cases.json");
  auto rows = read_table();
  ASSERT_EQ(rows.size(), 91U);
  ASSERT_EQ(cases.size(), rows.size()) << "one edit per row of the table";

  // The unedited base has to pass first, or a refusal below would say nothing about the edit.
  ProcessResult plain = check(dir, base);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TableRow& row = rows[i];
    const Json& edit = cases[i];
    // Ties the two files together by number, so a row inserted in just one of them stops the test
    // here rather than comparing the wrong pair.
    ASSERT_EQ(edit["case"].get<int>(), row.number);
    SCOPED_TRACE("case " + std::to_string(row.number) + ": " + row.edit);
    // patch returns a changed copy and leaves base as it was, so edits do not pile up from row to
    // row.
    Json config = base.patch(edit["patch"]);
    ProcessResult result = check(dir, config);
    if (!check_refuses(row)) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.err, "");
      continue;
    }
    EXPECT_EQ(result.exit_code, 1);
    std::string message = fatal_message(result);
    ASSERT_FALSE(message.empty()) << "not one FATAL line: " << result.err;
    std::string expected = edit.value("expect", "");
    EXPECT_NE(message.find(expected), std::string::npos) << message;
    // A parse error carries the path of the file in front; messages about duplicates are exempt
    // from this form.
    if (row.stage == "parse" && message.find("duplicate") == std::string::npos) {
      EXPECT_TRUE(message.starts_with("decode config at " + (dir.path() / "config.json").string() + ": ")) << message;
    }
    // The batch tester finds a faulty node by this index.
    auto index = named_outbound(expected);
    // Compares two optionals: an expected text with outbounds[3] demands 3, and one without an
    // index demands that the message names no outbound either.
    EXPECT_EQ(named_outbound(message), index) << message;
  }
}

// What the engine refuses only while starting: `check` passes, `run` stops
// with the engine's fatal line before it opens any port.
TEST(EngineCheck, StartStageRefusalsComeFromRun) {
  TempDir dir;
  Json base = read_json(DATA / "lab-engine" / "check-base.json");
  // run may open ports, unlike check, so the inbound at index 1 gets a port that tests running
  // beside this one do not use.
  base["inbounds"][1]["listen_port"] = free_ports(1).front();
  // The patches of the start stage are applied to this reduced base, so they must not reach into
  // the log member.
  base.erase("log");
  Json cases = read_json(DATA / "lab-engine" / "check-cases.json");
  int seen = 0;
  for (const auto& row : read_table()) {
    if (row.stage != "start") {
      continue;
    }
    ++seen;
    SCOPED_TRACE("case " + std::to_string(row.number) + ": " + row.edit);
    // Row numbers count from 1 and the array from 0: row 7 takes cases[6]. This holds while the
    // numbers run without gaps.
    const Json& edit = cases[static_cast<std::size_t>(row.number - 1)];
    auto file = dir.write("start.json", base.patch(edit["patch"]).dump());
    // An engine that wrongly accepts the configuration would keep running; after ten seconds it is
    // killed and timed_out is set.
    ProcessResult result = run_process({engine_program().string(), "run", "-c", file.string()}, 10s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    std::string message = fatal_message(result);
    EXPECT_NE(message.find(edit["expect"].get<std::string>()), std::string::npos) << result.err;
  }
  // Without this count the test would also pass if no row had the start stage.
  EXPECT_EQ(seen, 2);
}

TEST(EngineCheck, EveryConfigurationTheBuilderWritesPasses) {
  TempDir dir;
  auto nodes = parsed_node_outbounds();
  const std::string health = "http://cp.cloudflare.com/generate_204";
  const std::string log_file = (dir.path() / "run" / "sing-box.log").string();
  // check opens no port, so the numbers from 1 upwards will do; batch_config needs one for each
  // node.
  std::vector<std::uint16_t> placeholder_ports;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    placeholder_ports.push_back(static_cast<std::uint16_t>(i + 1));
  }
  // The second hop is laid over both a proxy and a TUN configuration because only the latter has a
  // dns block to rewrite.
  const std::vector<std::pair<std::string, Json>> shapes = {
      {"batch", batch_config(nodes, placeholder_ports)},
      {"proxy", proxy_config(nodes, 12080, health, log_file)},
      {"proxy without log", proxy_config({nodes.front()}, 12080, health)},
      {"tun", tun_config(nodes, 12080, health, log_file)},
      {"blocking proxy", blocking_config(12080, false, log_file)},
      {"blocking tun", blocking_config(12080, true)},
      {"second hop proxy", with_second_hop(proxy_config(nodes, 12080, health, log_file))},
      {"second hop tun", with_second_hop(tun_config(nodes, 12080, health, log_file))},
  };
  for (const auto& [name, config] : shapes) {
    SCOPED_TRACE(name);
    ProcessResult result = check(dir, config);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Joining the two streams demands silence on both with one comparison.
    EXPECT_EQ(result.out + result.err, "");
  }
}

TEST(EngineCheck, ABadNodeInABatchIsNamedByItsIndex) {
  TempDir dir;
  std::vector<Json> nodes;
  std::vector<std::uint16_t> ports;
  auto kinds = parsed_node_outbounds();
  for (std::size_t i = 0; i < 20; ++i) {
    // The kinds repeat through the list. With eight of them, node 17 is kind 17 % 8 = 1, the VMess
    // one, which is why the message about the port below names VMessOutboundOptions.
    nodes.push_back(kinds[i % kinds.size()]);
    ports.push_back(static_cast<std::uint16_t>(i + 1));
  }
  // A fault changes one node in place or replaces it whole. CONFIG in the expected text stands for
  // the path of the file, known only once it is written.
  struct Fault {
    std::string what;
    std::function<void(Json&)> apply;
    std::string expected;
  };
  const std::vector<Fault> faults = {
      {"unknown member", [](Json& n) { n["passwd"] = "x"; },
       "decode config at CONFIG: outbounds[17].passwd: json: unknown field \"passwd\""},
      {"nested unknown member",
       [](Json& n) {
         n["tls"] = {{"enabled", true}, {"sni", "x"}};
       },
       "decode config at CONFIG: outbounds[17].tls.sni: json: unknown field \"sni\""},
      {"port out of range", [](Json& n) { n["server_port"] = 65536; },
       "decode config at CONFIG: outbounds[17].server_port: json: cannot unmarshal number 65536 into Go struct field "
       "VMessOutboundOptions.server_port of type uint16"},
      {"bad VLESS flow",
       [](Json& n) {
         // Replacing the node loses nothing that matters here, as batch_config sets the tag
         // afterwards.
         n = {{"type", "vless"}, {"server", "a"}, {"server_port", 1}, {"flow", "x"}};
       },
       "initialize outbound[17]: unsupported flow: x"},
      {"2022 key of the wrong length",
       [](Json& n) {
         // Four base64 characters carry 24 bits, so the key has 3 bytes where the method needs 16.
         n = {{"type", "shadowsocks"},
              {"server", "a"},
              {"server_port", 1},
              {"method", "2022-blake3-aes-128-gcm"},
              {"password", "AAAA"}};
       },
       "initialize outbound[17]: bad key length, required 16, got 3"},
      {"REALITY key not base64url of 32 bytes",
       [](Json& n) {
         n = {{"type", "vless"},
              {"server", "a"},
              {"server_port", 1},
              {"tls",
               {{"enabled", true},
                {"server_name", "a"},
                {"utls", {{"enabled", true}}},
                {"reality", {{"enabled", true}, {"public_key", "AAAA"}}}}}};
       },
       "initialize outbound[17]: invalid public_key"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    // A fresh copy for each fault keeps the other 19 nodes good, so the index can come from node
    // 17 alone.
    auto faulty = nodes;
    fault.apply(faulty[17]);
    auto file = dir.write("batch.json", batch_config(faulty, ports).dump());
    ProcessResult result = run_process({engine_program().string(), "check", "-c", file.string()});
    EXPECT_EQ(result.exit_code, 1);
    std::string expected = fault.expected;
    // Construction errors name no file and are compared as they stand.
    if (auto at = expected.find("CONFIG"); at != std::string::npos) {
      expected.replace(at, 6, file.string());
    }
    EXPECT_EQ(fatal_message(result), expected) << result.err;
  }
}

TEST(EngineCheck, UnreadableFilesGetTheEnginesMessages) {
  TempDir dir;
  // Empty input and input cut off midway give different messages. Rows and columns count from 1:
  // in the third line two spaces, the ten characters of "inbounds" with its quotes, a colon and a
  // space put x in column 15.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"", "EOF"},
      {"{\"outbounds\": [{\"type\": \"vless\",", "unexpected EOF"},
      {"{\n  \"log\": {},\n  \"inbounds\": x\n}",
       "invalid character 'x' looking for beginning of value: row 3, column 15"},
      {"[]", "json: cannot unmarshal array into Go value of type option._Options"},
  };
  for (const auto& [content, expected] : files) {
    SCOPED_TRACE(content);
    auto file = dir.write("bad.json", content);
    ProcessResult result = run_process({engine_program().string(), "check", "-c", file.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(fatal_message(result), "decode config at " + file.string() + ": " + expected);
  }
  // This path is never written. Only the start of the message is compared, which leaves the reason
  // after the path open.
  auto missing = dir.path() / "missing.json";
  ProcessResult result = run_process({engine_program().string(), "check", "-c", missing.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(fatal_message(result).starts_with("read config at " + missing.string())) << result.err;
}

TEST(EngineCheck, CommentsAreAcceptedAndNamesMatchWithoutCase) {
  TempDir dir;
  auto file =
      dir.write("c.json",
                "{\n  // the engine reads comments\n  \"Outbounds\": [{\"type\": \"direct\", \"tag\": \"d\"}],\n"
                "  \"Route\": {\"Final\": \"d\"} /* and block comments */\n}");
  ProcessResult result = run_process({engine_program().string(), "check", "-c", file.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace brisvane::lab::testing
