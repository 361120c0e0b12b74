// brisvane connect, status and disconnect up to the engine: their
// arguments, what they say without rights, without a pool or without a
// settable system proxy, and what they make of a record whose engine is
// gone. Nothing here starts a process or opens a socket; the connection
// itself is tested against the lab (tests/lab/connector).

#include "app/cli/commands.h"
#include "app/cli/desktop.h"
#include "core/app_context.h"
#include "core/files.h"
#include "core/state.h"
#include "links/parsers.h"
#include "platform/tun_rights.h"
#include "support/fake_clock.h"
#include "support/fake_system_proxy.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brisvane::cli {
namespace {

namespace fs = std::filesystem;

// The outcome of one command call; code stays -1 until a command has returned its own.
struct Printed {
  int code = -1;
  std::string out;
  std::string err;
};

class ConnectionCommands : public ::testing::Test {
 protected:
  // The commands find their files and the time through the context, so both are replaced before
  // each test: the folder is temporary and the clock is the fake one.
  void SetUp() override {
    context_.data = paths::DataDir::at(home_.path());
    context_.clock = &clock_;
  }

  // Calls the command function in this process and captures what it prints. The desktop is made
  // anew for each call, and its rights check reads admin_ at the time it is asked.
  Printed run(int (*command)(AppContext&, Desktop&, Args), std::vector<std::string> args) {
    Desktop desktop{proxy_, [this] { return admin_; }};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Printed printed;
    printed.code = command(context_, desktop, args);
    printed.out = ::testing::internal::GetCapturedStdout();
    printed.err = ::testing::internal::GetCapturedStderr();
    return printed;
  }

  void cache_one_live_node() {
    const std::optional<Node> node =
        parsers::parse_uri("trojan://secret@203.0.113.7:443?sni=example.org#one", "https://lists.example/sub");
    ASSERT_TRUE(node.has_value());
    Result result = Result::for_node(*node);
    result.alive = true;
    result.latency_ms = 120;
    result.country = "DE";
    result.ports_ok = true;
    result.udp_ok = true;
    state::save_results({result}, context_.data.cache_file, clock_);
  }

  testing::TempDir home_;
  testing::FakeClock clock_;
  AppContext context_;
  // Stands for a desktop whose proxy cannot be set. It is declared before proxy_, which is built
  // over it.
  testing::NoProxySettings proxy_settings_;
  sysproxy::SystemProxy proxy_{proxy_settings_};
  // Stays false throughout, so TUN mode is refused for lack of rights and no engine is reached.
  bool admin_ = false;
};

TEST_F(ConnectionCommands, ArgumentsAreCheckedBeforeAnythingHappens) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  // Covers an unknown value, a missing value, two options that exclude each other, a country name
  // in place of a code, and an unknown option. The cache is empty here, yet these errors come
  // first, which shows that arguments are checked before nodes are looked for.
  const std::vector<Case> cases = {
      {{"--mode", "vpn"}, "Режим бывает proxy или tun, а не vpn"},
      {{"--mode"}, "Параметру --mode нужно значение"},
      {{"--browser-only", "--mode", "tun"}, "--browser-only — это режим прокси"},
      {{"--country", "Germany"}, "Код страны — две латинские буквы"},
      {{"--fast"}, "Неизвестный параметр: --fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    const Printed printed = run(run_connect, c.args);
    EXPECT_EQ(printed.code, EXIT_USAGE);
    // The specific complaint has to come first; the usage text follows it in the same output.
    EXPECT_TRUE(printed.err.starts_with(c.said)) << printed.err;
    EXPECT_NE(printed.err.find("Использование: brisvane connect"), std::string::npos);
  }
  EXPECT_EQ(run(run_status, {"--yaml"}).code, EXIT_USAGE);
  EXPECT_EQ(run(run_disconnect, {"--all"}).code, EXIT_USAGE);
  EXPECT_TRUE(run(run_connect, {"--help"}).out.starts_with("Использование: brisvane connect"));
  // None of the calls above may leave a session record behind.
  EXPECT_FALSE(fs::exists(context_.data.state_file));
}

TEST_F(ConnectionCommands, TunWithoutRightsSaysHowThisSystemGivesThem) {
  cache_one_live_node();
  // No copy of the engine for TUN where this system would want one.
  context_.env.tun_engine_dir = home_.path() / "libexec";
  context_.env.engine.version = "1.13.19";
  const std::string copy = paths::to_utf8(home_.path() / "libexec" / "sing-box-1.13.19");
  // TUN from the settings (their default) as much as from the option.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--mode", "tun"}, std::vector<std::string>{}}) {
    const Printed printed = run(run_connect, args);
    EXPECT_EQ(printed.code, EXIT_FAILED);
    // The way of this system only, and never the application run as root.
    EXPECT_EQ(printed.err.find("sudo"), std::string::npos) << printed.err;
    if (platform::tun_rights() == platform::TunRights::CapableEngine) {
      EXPECT_TRUE(printed.err.starts_with("Режим TUN недоступен: копии движка для TUN нет: " + copy + ".\n"))
          << printed.err;
      EXPECT_NE(printed.err.find("\n  brisvane setup --tun\n"), std::string::npos) << printed.err;
      EXPECT_EQ(printed.err.find("Запуск от имени администратора"), std::string::npos) << printed.err;
    } else {
      EXPECT_TRUE(printed.err.starts_with("Режим TUN требует прав администратора.")) << printed.err;
      EXPECT_NE(printed.err.find("«Запуск от имени администратора»:\n  brisvane connect --mode tun\n"),
                std::string::npos)
          << printed.err;
    }
    EXPECT_NE(printed.err.find("brisvane connect --mode proxy"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(context_.data.state_file));
}

TEST_F(ConnectionCommands, NothingToConnectAndNoSystemProxyToSet) {
  const Printed empty = run(run_connect, {"--mode", "proxy"});
  EXPECT_EQ(empty.code, EXIT_FAILED);
  EXPECT_EQ(empty.err, "В кэше результатов нет живых узлов: сначала просканируйте (brisvane scan).\n");

  // A country without nodes falls back to the others, which tells; the
  // desktop's proxy cannot be set: refused before any engine starts.
  cache_one_live_node();
  const Printed elsewhere = run(run_connect, {"--mode", "proxy", "--country", "jp"});
  EXPECT_EQ(elsewhere.code, EXIT_FAILED);
  EXPECT_NE(elsewhere.out.find("Япония: рабочих узлов нет — подключаю лучшие из других стран\n"), std::string::npos)
      << elsewhere.out;
  EXPECT_NE(elsewhere.err.find("системный прокси этого рабочего стола настроить нельзя"), std::string::npos)
      << elsewhere.err;
  EXPECT_NE(elsewhere.err.find("brisvane connect --browser-only"), std::string::npos) << elsewhere.err;
  EXPECT_FALSE(fs::exists(context_.data.state_file));
}

TEST_F(ConnectionCommands, StatusAndDisconnectOfNoConnectionAndOfADeadOne) {
  // Having no connection is a normal answer on standard output, for status and disconnect alike.
  EXPECT_EQ(run(run_status, {}).out, "Не подключено.\n");
  EXPECT_EQ(run(run_status, {"--json"}).out, "{\"running\": false, \"orphaned_proxy\": null}\n");
  EXPECT_EQ(run(run_disconnect, {}).out, "Нечего отключать: подключения нет.\n");

  // A record whose engine is gone (pid 0 names none): dead, and released.
  state::save_session(Json{{"pid", 0},
                           {"port", 12080},
                           {"mode", "proxy"},
                           {"started_at", 1.0},
                           {"nodes", Json::array()},
                           {"blocking", false},
                           {"system_proxy", false},
                           {"previous_proxy", nullptr}},
                      context_.data.state_file);
  // Host and port in the message come from the record, 12080 here, not from a running engine.
  const Printed dead = run(run_status, {});
  EXPECT_TRUE(dead.out.starts_with("Подключение не работает: движок (pid 0) не отвечает на порту 127.0.0.1:12080."))
      << dead.out;
  const Printed json = run(run_status, {"--json"});
  // Parsed rather than compared as text, because a record adds more fields than the two printed
  // when there is none.
  const std::optional<Json> status = parse_json(json.out);
  ASSERT_TRUE(status.has_value()) << json.out;
  EXPECT_EQ((*status)["running"], false);
  // The address is still reported for a dead connection, built from the record's port.
  EXPECT_EQ((*status)["proxy_url"], "http://127.0.0.1:12080");
  // Disconnect succeeds although there is no process to stop; what it has to do is remove the
  // record, as the next check shows.
  EXPECT_EQ(run(run_disconnect, {}).out, "Отключено.\n");
  EXPECT_FALSE(fs::exists(context_.data.state_file));

  // A hand-edited record without a pid is still a record: dead, and
  // released as one, not taken for a proxy left behind.
  files::write_file(context_.data.state_file, R"({"mode": "proxy", "port": 12080})");
  // The missing pid is shown as "?", so a record with a gap can still be reported instead of
  // failing the command.
  EXPECT_TRUE(run(run_status, {}).out.starts_with("Подключение не работает: движок (pid ?)"));
  EXPECT_EQ(run(run_disconnect, {}).out, "Отключено.\n");
  EXPECT_FALSE(fs::exists(context_.data.state_file));
}

// A node's name is the list's text: whatever in it drives or reorders the
// terminal is written as an escape, in the JSON as everywhere else.
TEST_F(ConnectionCommands, StatusJsonEscapesWhatWouldDriveTheTerminalInNodeNames) {
  const std::string name =
      "ok\xc2\x9b"
      "2J\u202e"
      "lfnoc\u2066.exe\u200f";
  state::save_session(Json{{"pid", 0},
                           {"port", 12080},
                           {"mode", "proxy"},
                           {"started_at", 1.0},
                           {"nodes", Json::array({Json{{"name", name}, {"endpoint", "h:1"}, {"protocol", "trojan"}}})},
                           {"blocking", false},
                           {"system_proxy", false},
                           {"previous_proxy", nullptr}},
                      context_.data.state_file);
  const Printed json = run(run_status, {"--json"});
  for (const char* raw : {"\xc2\x9b", "\u202e", "\u2066", "\u200f"}) {
    EXPECT_EQ(json.out.find(raw), std::string::npos) << json.out;
  }
  EXPECT_NE(json.out.find(R"("name": "ok\u009b2J\u202elfnoc\u2066.exe\u200f")"), std::string::npos) << json.out;
  const std::optional<Json> status = parse_json(json.out);
  ASSERT_TRUE(status.has_value()) << json.out;
  EXPECT_EQ((*status)["nodes"][0]["name"], name);
}

}  // namespace
}  // namespace brisvane::cli
