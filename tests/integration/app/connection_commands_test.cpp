// brisvane status and disconnect beside real engines (the build's fake
// engine, on both systems): what they say of an engine that no record
// names, and of a start that another caller was making meanwhile. The
// system proxy is in memory.

#include "app/cli/commands.h"
#include "app/cli/desktop.h"
#include "core/app_context.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/state.h"
#include "engine/connector.h"
#include "engine/processes.h"
#include "links/parsers.h"
#include "platform/processes.h"
#include "support/engine_program.h"
#include "support/fake_system_proxy.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::cli {
namespace {

using namespace std::chrono_literals;

struct Printed {
  int code = -1;
  std::string out;
  std::string err;
};

class ConnectionCommandsBesideEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.data = paths::DataDir::at(home_.path());
    context_.env.engine = testing::install_engine(context_.data, testing::build_program("brisvane-fake-engine"));
    node_ = parsers::parse_uri("trojan://secret@203.0.113.7:443?sni=example.org#one", "https://lists.example/sub");
    ASSERT_TRUE(node_.has_value());
  }

  void TearDown() override {
    try {
      (void)connector().stop();
    } catch (const std::exception&) {
    }
  }

  Printed run(int (*command)(AppContext&, Desktop&, Args), std::vector<std::string> args) {
    Desktop desktop{proxy_, [] { return false; }};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Printed printed;
    printed.code = command(context_, desktop, args);
    printed.out = ::testing::internal::GetCapturedStdout();
    printed.err = ::testing::internal::GetCapturedStderr();
    return printed;
  }

  connector::Connector connector(connector::SessionWriter writer = {}) {
    return connector::Connector(
        context_.env, context_.data, system_clock(), proxy_, [] { return false; }, std::move(writer));
  }

  Json start() { return connector().start({&*node_, 1}, {.port = port_}); }

  testing::TempDir home_;
  AppContext context_;
  const Json user_ = testing::proxy_settings(1, "10.0.0.1:3128", "intranet;<local>");
  testing::MemoryProxySettings settings_{user_};
  sysproxy::SystemProxy proxy_{settings_};
  std::optional<Node> node_;
  const std::uint16_t port_ = engine::free_ports(1).front();
};

TEST_F(ConnectionCommandsBesideEngines, AnEngineThatNoRecordNamesIsShownAndDisconnected) {
  const auto pid = start()["pid"].get<platform::ProcessId>();
  files::write_file(context_.data.state_file, "");
  const std::string port = std::to_string(port_);
  const std::string named = "pid " + std::to_string(pid);

  EXPECT_EQ(run(run_status, {}).out,
            "Подключение без записи: работает движок этой папки (" + named +
                "), но записи о подключении нет.\n"
                "brisvane disconnect погасит его и вернёт ваши настройки прокси, brisvane connect поднимет новое.\n");
  const Printed disconnect = run(run_disconnect, {});
  EXPECT_EQ(disconnect.code, EXIT_RAN);
  EXPECT_EQ(disconnect.out, "Погашен движок без записи о подключении (" + named + ").\n" +
                                "Системный прокси, оставшийся на 127.0.0.1:" + port +
                                ", возвращён к вашим настройкам.\n");
  EXPECT_EQ(settings_.record(), user_);
  EXPECT_FALSE(platform::process_alive(pid));
  EXPECT_EQ(run(run_status, {}).out, "Не подключено.\n");
}

// A disconnect while another caller restarts the connection, between the
// old record's end and the new one's first write: it waits for the start
// and tells of the connection it then ends, not of a proxy left behind.
TEST_F(ConnectionCommandsBesideEngines, ADisconnectBesideAStartTellsWhatItStopped) {
  start();
  std::promise<void> writing;
  std::promise<void> go_on;
  std::shared_future<void> released = go_on.get_future().share();
  int writes = 0;
  connector::Connector restarting = connector([&](const Json& record, const std::filesystem::path& file) {
    if (writes++ == 0) {
      writing.set_value();
      released.wait();
    }
    state::save_session(record, file);
  });
  std::thread starter([&] { restarting.start({&*node_, 1}, {.port = port_}); });
  writing.get_future().wait();
  Printed disconnect;
  std::thread stopper([&] { disconnect = run(run_disconnect, {}); });
  std::this_thread::sleep_for(500ms);  // long enough for a read that takes no lock
  go_on.set_value();
  starter.join();
  stopper.join();
  EXPECT_EQ(disconnect.out, "Отключено; системный прокси возвращён к вашим настройкам.\n");
  EXPECT_EQ(settings_.record(), user_);
  EXPECT_FALSE(std::filesystem::exists(context_.data.state_file));
}

}  // namespace
}  // namespace brisvane::cli
