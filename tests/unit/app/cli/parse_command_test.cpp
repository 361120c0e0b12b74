// `brisvane parse` run as a program on a small list.

#include "support/run_program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Three links, two nodes: the tuic line gives none. The comment, the blank line and the spaces
// around the ss link must not disturb the rest.
const std::string FIXTURE =
    "# test list\n"
    "vless://id@V.example:443?security=reality&pbk=K&sid=1#%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0\n"
    "tuic://x@y:1\n"
    "\n"
    "  ss://YWVzLTI1Ni1nY206cGFzcw@[2001:db8::5]:8388  \n";

// The exact output for FIXTURE, one JSON object on each of two lines. The source is put in as it
// is, without JSON escaping, so it must hold no quote or backslash.
std::string expected_output(const std::string& source) {
  // The name's bytes are written as escapes in an ordinary literal, since a raw one would keep the
  // backslashes. Values the links don't give are filled in: chrome as the fingerprint, the host in
  // lower case as server_name, and, for the ss link without a name, its endpoint 2001:db8::5:8388.
  return R"({"key": "512f48e502c3b9d0", "protection": "ok", "security": "reality", "transport": "tcp", )"
         R"("endpoint": "v.example:443", "node": {"protocol": "vless", "server": "v.example", "port": 443, )"
         "\"name\": \"\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0\", "
         R"("outbound": {"type": "vless", "server": "v.example", "server_port": 443, "uuid": "id", "tls": )"
         R"({"enabled": true, "server_name": "v.example", "insecure": false, "utls": {"enabled": true, )"
         R"("fingerprint": "chrome"}, "reality": {"enabled": true, "public_key": "K", "short_id": "1"}}}, )"
         R"("source": ")" +
         source + "\"}}\n" +
         R"({"key": "37e9867becec8eba", "protection": "ok", "security": "none", "transport": "tcp", )"
         R"("endpoint": "2001:db8::5:8388", "node": {"protocol": "shadowsocks", "server": "2001:db8::5", )"
         R"("port": 8388, "name": "2001:db8::5:8388", "outbound": {"type": "shadowsocks", "server": )"
         R"("2001:db8::5", "server_port": 8388, "method": "aes-256-gcm", "password": "pass"}, "source": ")" +
         source + "\"}}\n";
}

class ParseCommand : public testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("BRISVANE_HOME");
    // One folder per test: ctest may run them side by side.
    dir_ = fs::path(home != nullptr ? home : fs::temp_directory_path().string()) / "parse-command" /
           testing::UnitTest::GetInstance()->current_test_info()->name();
    // An existing folder is accepted and the list is overwritten, so what an earlier run left does
    // not matter.
    fs::create_directories(dir_);
    list_ = dir_ / "list.txt";
    write(list_, FIXTURE);
  }

  // The stream is a temporary, closed at the end of the statement, so the text is on disk before a
  // program is started on it. Binary mode keeps line breaks as given.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  // A file that can't be opened gives an empty string, which then fails the comparison.
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Runs `brisvane` with `args`, standard input from `input`.
  static brisvane::testing::ProgramRun run(const std::vector<std::string>& args,
                                           std::optional<fs::path> input = std::nullopt) {
    return brisvane::testing::run_program(brisvane::testing::build_program("brisvane"), args,
                                          {.environment = {}, .input = std::move(input)});
  }

  fs::path dir_;
  fs::path list_;
};

using Args = std::vector<std::string>;

std::string shown(const Args& args) {
  std::string out;
  for (const std::string& arg : args) {
    out += arg + " ";
  }
  return out;
}

TEST_F(ParseCommand, PrintsOneJsonObjectPerNode) {
  const std::string file = list_.string();
  // The option may stand before or after the file and take its value after a space or "=", with
  // the same result.
  for (const Args& args : {Args{"parse", file, "--source", "https://lists.example/sub"},
                           Args{"parse", "--source=https://lists.example/sub", file}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 0) << shown(args);
    EXPECT_EQ(result.out, expected_output("https://lists.example/sub")) << shown(args);
    EXPECT_EQ(result.err, "") << shown(args);
  }
  // "-" and no argument at all both mean standard input. Without --source the field stays in the
  // output as an empty string.
  for (const Args& args : {Args{"parse", "-"}, Args{"parse"}}) {
    const auto result = run(args, list_);
    EXPECT_EQ(result.exit_code, 0) << shown(args);
    EXPECT_EQ(result.out, expected_output("")) << shown(args);
  }
}

TEST_F(ParseCommand, ReadsLargeInputWholeFromFilesStandardInputAndPipes) {
  // Far over the first room read at once, the output over one flush, and
  // lines enough to be read a batch at a time on several threads.
  const int copies = 3000;
  std::string list;
  std::string expected;
  // Each copy adds two lines to the expected output, 6000 in all. Repeated nodes are not merged,
  // so a line lost, doubled or cut where two reads or batches meet would show.
  for (int i = 0; i < copies; ++i) {
    list += FIXTURE;
    expected += expected_output("");
  }
  const fs::path big = dir_ / "big.txt";
  write(big, list);
  EXPECT_EQ(run({"parse", big.string()}).out, expected);
  // The same file as standard input, where the program is given no path to open.
  EXPECT_EQ(run({"parse", "-"}, big).out, expected);
  // A path whose size is not known ahead: a pipe, which only a shell makes here.
  const fs::path out = dir_ / "piped.txt";
  // /dev/stdin is passed as a file name, so the program opens the pipe by path. Single quotes keep
  // spaces in the paths from splitting them in the shell.
  const std::string command = "cat '" + big.string() + "' | '" + std::string(BRISVANE_BIN_DIR) +
                              "/brisvane' parse /dev/stdin > '" + out.string() + "'";
  // The shell returns the status of the last command in the pipe, the program's. A failure of cat
  // would show in the comparison below instead.
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(slurp(out), expected);
}

TEST_F(ParseCommand, NothingToParseIsNoError) {
  const fs::path empty = dir_ / "empty.txt";
  write(empty, "");
  const auto result = run({"parse", empty.string()});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
}

TEST_F(ParseCommand, BadArgumentsAndUnreadableFiles) {
  const auto missing = run({"parse", (dir_ / "no-such-file").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Не удалось прочитать файл"), std::string::npos) << missing.err;
  // A folder exists but cannot be read as a list, so it counts as a failed read, code 1, and not
  // as a wrong argument, code 2.
  const auto folder = run({"parse", dir_.string()});
  EXPECT_EQ(folder.exit_code, 1);
  // An unknown option, two files, an option without its value, and standard input named twice:
  // each is answered with the usage text on standard error.
  for (const Args& args : {Args{"parse", "--bogus"}, Args{"parse", "a", "b"}, Args{"parse", "--source"},
                           Args{"parse", "-", "-"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 2) << shown(args);
    EXPECT_NE(result.err.find("Использование: brisvane parse"), std::string::npos) << shown(args);
    EXPECT_EQ(result.out, "") << shown(args);
  }
  const auto help = run({"parse", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Help that was asked for goes to standard output with code 0, while the same usage after an
  // error goes to standard error.
  EXPECT_NE(help.out.find("Использование: brisvane parse [ФАЙЛ|-] [--source ТЕКСТ]"), std::string::npos);
}

}  // namespace
