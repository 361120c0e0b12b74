// brisvane-guard-app: an "application" for the guard's test, which kills
// it with SIGKILL. It starts what the desktop application starts: a batch
// engine inside a running() scope and the detached working engine, adopted.
// Once both accept on their ports it writes "BATCH_PID WORKING_PID\n" to
// the report file and waits to be killed.
//
//   brisvane-guard-app ENGINE REPORT_FILE WORKING_CONFIG guarded|unguarded

#include "async/sleep.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/json.h"
#include "engine/process_guard.h"
#include "engine/processes.h"
#include "platform/process.h"
#include "platform/processes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using brisvane::Json;
namespace engine = brisvane::engine;

Json config_on(std::uint16_t port) {
  return Json{{"log", {{"disabled", true}}},
              {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "in0"}, {"listen", "127.0.0.1"},
                                         {"listen_port", port}}})},
              {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
}

bool accepts(std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: brisvane-guard-app ENGINE REPORT_FILE WORKING_CONFIG guarded|unguarded\n", stderr);
    return 2;
  }
  const std::string exe = argv[1];
  const std::string report = argv[2];
  const std::string working_config = argv[3];
  if (std::string(argv[4]) == "guarded" && !brisvane::process_guard::enable()) {
    return 3;
  }
  const std::vector<std::uint16_t> ports = engine::free_ports(2);
  asio::io_context loop;
  auto scope = [&](bool started) -> asio::awaitable<void> {
    if (!started) {
      std::exit(4);
    }
    const auto working = engine::spawn_detached(exe, config_on(ports[1]), working_config);
    brisvane::process_guard::adopt(working);
    while (!accepts(ports[1])) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The batch engine is this process's other engine child.
    brisvane::platform::ProcessId batch = 0;
    for (const auto& entry : brisvane::process_guard::processes()) {
      if (entry.parent_pid == brisvane::platform::current_process_id() && entry.pid != working &&
          brisvane::platform::process_alive(entry.pid)) {
        batch = entry.pid;
      }
    }
    brisvane::files::write_file(report, std::to_string(batch) + " " + std::to_string(working) + "\n");
    co_await brisvane::async::sleep(brisvane::system_clock(), std::chrono::hours(1));
  };
  asio::co_spawn(loop,
                 engine::running(exe, config_on(ports[0]), ports[0], std::chrono::seconds(10),
                                 brisvane::system_clock(), scope),
                 asio::detached);
  loop.run();
  return 0;
}
