// `brisvane config` run as a program: it prints what the builder makes of a
// list, with the connection's port and log, and refuses arguments that do
// not fit with the usual exit codes.

#include "core/files.h"
#include "core/paths.h"
#include "engine/config.h"
#include "links/parsers.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Five lines but three nodes: the comment and the tuic line give none. The other three cover a
// percent-encoded name, an IPv6 host in brackets and a host with a capital letter.
const std::string LIST =
    "# список\n"
    "trojan://pw@203.0.113.5:443?security=tls&sni=a.example#%D0%90\n"
    "tuic://x@y:1\n"
    "ss://YWVzLTI1Ni1nY206cGFzcw@[3fff::5]:8388\n"
    "vless://id@V.example:443?security=tls#B\n";

// Used twice, as hop.json for the program and parsed in the test for the expected configuration,
// so both sides start from the same text.
const std::string ENDPOINT =
    R"({"type": "wireguard", "tag": "hop2", "mtu": 1280, "address": ["10.2.0.2/32"], "private_key": "K", )"
    R"("peers": [{"address": "198.51.100.7", "port": 51820, "public_key": "P", "allowed_ips": ["0.0.0.0/0"]}], )"
    R"("detour": "auto"})";

class ConfigCommand : public ::testing::Test {
 protected:
  // Writes the list and the second hop, but leaves home_ as a bare path: a test can then tell
  // whether the program created the data folder.
  ConfigCommand() : home_(dir_.path() / "home"), list_(dir_.path() / "list.txt") {
    files::write_file(list_, LIST);
    files::write_file(dir_.path() / "hop.json", ENDPOINT);
  }

  // Starts the built program with BRISVANE_HOME pointing into the temporary folder. `input` names
  // a file for standard input, as the "-" argument needs.
  [[nodiscard]] testing::ProgramRun run(const Args& args, std::optional<fs::path> input = std::nullopt) const {
    return testing::run_program(testing::build_program("brisvane"), args,
                                {.environment = {{"BRISVANE_HOME", home_.string()}}, .input = std::move(input)});
  }

  [[nodiscard]] std::string path(const char* name) const { return (dir_.path() / name).string(); }

  // What the engine is given, as the command prints it.
  static std::string printed(const Json& config) { return dump_json(config, JSON_INDENT_2) + "\n"; }

  // Declared first because home_ and list_ are built from its path, and members are initialised in
  // order of declaration.
  testing::TempDir dir_;
  fs::path home_;
  fs::path list_;
};

// The expected text comes from calling the engine's builders in this process, and standard output
// must equal it byte for byte. This pins how the command turns arguments into builder calls; what
// the builders themselves produce is not judged here.
TEST_F(ConfigCommand, PrintsWhatTheBuilderMakesOfTheList) {
  const std::vector<Node> nodes = parsers::parse_blob(LIST);
  // Fatal, because the batch cases below hand out exactly three ports, one for each node.
  ASSERT_EQ(nodes.size(), 3u);
  // The real endpoints and the data folder's engine log, as a connection has them.
  const Environment env = Environment::from_constants("unused.pem");
  const fs::path log = paths::DataDir::at(home_).log_file;

  engine::ConnectOptions tun;
  tun.mode = engine::MODE_TUN;
  tun.log_file = log;
  tun.second_hop = Json::parse(ENDPOINT);
  // The mode is left at its default, which `config proxy` has to match.
  engine::ConnectOptions proxy;
  proxy.log_file = log;

  struct Case {
    Args args;
    bool from_stdin;
    Json expected;
  };
  // Without --port, proxy and blocking use 12080 and batch counts up from 20000. Three nodes from
  // 65533 take 65533, 65534 and 65535, the last port there is. Both spellings, --port=N and --port
  // N, appear.
  const Case cases[] = {
      {{"config", "proxy", list_.string()}, false, engine::connect_config(env, nodes, 12080, proxy)},
      {{"config", "tun", "-", "--port=1080", "--second-hop", path("hop.json")},
       true,
       engine::connect_config(env, nodes, 1080, tun)},
      {{"config", "batch", list_.string()}, false, engine::batch_test_config(nodes, std::vector{20000, 20001, 20002})},
      {{"config", "batch", "--port", "65533", list_.string()},
       false,
       engine::batch_test_config(nodes, std::vector{65533, 65534, 65535})},
      {{"config", "blocking"}, false, engine::blocking_config(12080, engine::MODE_PROXY, log)},
      {{"config", "blocking", "--mode", "tun", "--port", "5"}, false, engine::blocking_config(5, engine::MODE_TUN, log)},
  };
  // args[1] is the kind of configuration, and each case has one. Standard error must stay empty,
  // so even the list's unusable tuic line may not cause a warning.
  for (const Case& c : cases) {
    const testing::ProgramRun result = run(c.args, c.from_stdin ? std::optional(list_) : std::nullopt);
    EXPECT_EQ(result.exit_code, 0) << c.args[1] << ": " << result.err;
    EXPECT_EQ(result.out, printed(c.expected)) << c.args[1];
    EXPECT_EQ(result.err, "") << c.args[1];
  }
  // Printing a configuration leaves the data folder alone.
  EXPECT_FALSE(fs::exists(home_));
}

// Each case pairs arguments with an exit code and message: 2 when the arguments do not fit, 1 when
// a file is missing or its content is of no use.
TEST_F(ConfigCommand, ArgumentsThatDoNotFitAndInputThatCannotBeUsed) {
  files::write_file(dir_.path() / "empty.txt", "# только комментарий\ntuic://x@y:1\n");
  files::write_file(dir_.path() / "not-json.json", "[1, 2");
  files::write_file(dir_.path() / "no-tag.json", R"({"type": "wireguard"})");
  const std::string list = list_.string();
  struct Case {
    Args args;
    int code;
    std::string error;  // the first line of standard error
  };
  // The ports 0, 65536 and -1 lie just outside 1 to 65535, and "-1" is taken as the value of
  // --port, not as an option. The batch case from 65534 needs the node count before it can fail:
  // three nodes would end at 65536, one too high, and that still counts as a usage error. "TUN"
  // shows that the mode is case-sensitive.
  const Case cases[] = {
      {{}, 2, "Укажите вид конфигурации: batch, proxy, tun или blocking."},
      {{"direct", list}, 2, "Неизвестный вид конфигурации: direct (бывают batch, proxy, tun, blocking)."},
      {{"proxy"}, 2, "Укажите список узлов: файл или «-» для стандартного ввода."},
      {{"proxy", list, list}, 2, "Можно указать только один список."},
      {{"proxy", list, "--port"}, 2, "После --port нужно значение."},
      {{"proxy", list, "--port", "0"}, 2, "Порт должен быть числом от 1 до 65535, а не «0»."},
      {{"proxy", list, "--port=65536"}, 2, "Порт должен быть числом от 1 до 65535, а не «65536»."},
      {{"proxy", list, "--port", "-1"}, 2, "Порт должен быть числом от 1 до 65535, а не «-1»."},
      {{"proxy", list, "--bogus"}, 2, "Неизвестный параметр: --bogus"},
      {{"proxy", list, "--mode", "tun"}, 2,
       "--mode бывает только у blocking; режим proxy или tun задаётся видом конфигурации."},
      {{"blocking", "--mode", "TUN"}, 2, "Режим должен быть proxy или tun, а не «TUN»."},
      {{"blocking", list}, 2, "Блокирующей конфигурации список узлов не нужен: " + list},
      {{"batch", list, "--second-hop", path("hop.json")}, 2, "--second-hop бывает только у конфигураций proxy и tun."},
      {{"batch", list, "--port", "65534"}, 2,
       "Для 3 узлов нужны порты с 65534 по 65536, а портов выше 65535 нет. Укажите --port поменьше."},
      {{"proxy", path("missing.txt")}, 1, "Не удалось прочитать список " + path("missing.txt") + ": нет такого файла"},
      {{"proxy", path("empty.txt")}, 1, "В списке нет ни одного узла, который удалось бы разобрать."},
      {{"tun", list, "--second-hop", path("not-json.json")}, 1,
       "В файле второго звена " + path("not-json.json") + " нет JSON-объекта."},
      {{"tun", list, "--second-hop", path("no-tag.json")}, 1,
       "У точки второго звена в " + path("no-tag.json") + " нет поля tag."},
  };
  for (const Case& c : cases) {
    // "config" is prepended here, so the case with no arguments runs a bare `brisvane config`.
    Args args = {"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testing::ProgramRun result = run(args);
    std::string shown;
    for (const std::string& arg : c.args) {
      shown += arg + " ";
    }
    EXPECT_EQ(result.exit_code, c.code) << shown;
    // Only the first line is compared, so more text may follow it. Without a newline find() gives
    // npos, and substr() then keeps the whole output.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.error) << shown;
    EXPECT_EQ(result.out, "") << shown;
  }

  // No list is given, yet this succeeds: --help is honoured before the missing list is reported,
  // and the usage goes to standard output.
  const testing::ProgramRun help = run({"config", "proxy", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Использование:\n  brisvane config batch СПИСОК [--port P]\n")) << help.out;
}

}  // namespace
}  // namespace brisvane
