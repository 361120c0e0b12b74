#include "engine/processes.h"

#include "async/cancelled.h"
#include "async/offload.h"
#include "async/sleep.h"
#include "async/with_stop.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/config_files.h"
#include "engine/process_guard.h"
#include "platform/child_process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <system_error>
#include <utility>

namespace brisvane::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

platform::ChildProcess start_engine(const fs::path& exe, const std::vector<std::string>& args,
                                    platform::StartOptions options) {
  try {
    return platform::start_process(exe, args, options);
  } catch (const std::system_error& e) {
    throw FileError("не удалось запустить движок " + paths::to_utf8(exe) + ": " + e.code().message());
  }
}

// One connection attempt to 127.0.0.1:port within `limit`.
asio::awaitable<bool> port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(executor);
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  // The timer's handler keeps the socket alive on its own: it may run after
  // this frame has gone on.
  timer->async_wait([socket](const boost::system::error_code& ec) {
    if (!ec) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  });
  const auto [ec] = co_await socket->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                   asio::as_tuple(asio::use_awaitable));
  timer->cancel();
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return !ec;
}

void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw async::Cancelled();
  }
}

// Until the port accepts (true) or the deadline passes (false).
asio::awaitable<bool> await_port(std::uint16_t port, Clock::TimePoint deadline, Clock& clock) {
  while (clock.now() < deadline) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    throw_if_cancelled(state);
    const bool accepted = co_await port_accepts(port, PORT_CONNECT_LIMIT);
    if (accepted) {
      co_return true;
    }
    const asio::cancellation_state after = co_await asio::this_coro::cancellation_state;
    throw_if_cancelled(after);
    co_await async::sleep(clock, PORT_POLL_INTERVAL);
  }
  co_return false;
}

}  // namespace

namespace {

// Where the next free_ports call starts: shared by every call of the
// process, from a random start.
std::size_t next_offset(std::size_t span) {
  static std::mutex mutex;
  static std::size_t next = std::random_device{}();
  const std::lock_guard lock(mutex);
  return next++ % span;
}

}  // namespace

platform::PortRange batch_ports_of(platform::PortRange ephemeral) {
  const int low = ephemeral.low;
  const int high = ephemeral.high;
  if (low - LOWEST_UNPRIVILEGED_PORT >= MIN_BATCH_PORTS) {
    return {static_cast<std::uint16_t>(std::max<int>(LOWEST_UNPRIVILEGED_PORT, low - BATCH_PORT_SPAN)),
            static_cast<std::uint16_t>(low - 1)};
  }
  if (65535 - high >= MIN_BATCH_PORTS) {
    return {static_cast<std::uint16_t>(high + 1), static_cast<std::uint16_t>(std::min(65535, high + BATCH_PORT_SPAN))};
  }
  return {LOWEST_UNPRIVILEGED_PORT, static_cast<std::uint16_t>(LOWEST_UNPRIVILEGED_PORT + BATCH_PORT_SPAN - 1)};
}

std::vector<std::uint16_t> free_ports(std::size_t count) {
  const platform::PortRange range = batch_ports_of(platform::ephemeral_ports());
  const std::size_t span = static_cast<std::size_t>(range.high) - range.low + 1;
  asio::io_context context(1);
  // Every socket stays open until the last port is found; they all close
  // with the list, on every path.
  std::list<tcp::socket> sockets;
  std::vector<std::uint16_t> ports;
  ports.reserve(count);
  for (std::size_t tried = 0; ports.size() < count; ++tried) {
    if (tried == span) {
      throw std::system_error(std::make_error_code(std::errc::address_in_use),
                              "нет свободных локальных портов для движков в " + std::to_string(range.low) + "-" +
                                  std::to_string(range.high));
    }
    const auto port = static_cast<std::uint16_t>(range.low + next_offset(span));
    tcp::socket& socket = sockets.emplace_back(context);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (ec) {
      throw std::system_error(ec, "не удалось занять локальный порт");
    }
    socket.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) {
      sockets.pop_back();  // another program's
      continue;
    }
    ports.push_back(port);
  }
  return ports;
}

bool EngineWatch::ended() const {
  return process_.wait(std::chrono::milliseconds(0)).has_value();
}

asio::awaitable<void> running(fs::path exe, Json config, std::uint16_t port, Clock::Duration startup_limit,
                              Clock& clock, WatchedScope scope) {
  TemporaryConfig file(config);
  std::optional<platform::ChildProcess> engine;
  std::exception_ptr failure;
  try {
    engine.emplace(start_engine(exe, {"run", "-c", paths::to_utf8(file.path())}, {}));
    process_guard::adopt(engine->pid());
    const Clock::TimePoint deadline = clock.now() + startup_limit;
    const bool started = co_await await_port(port, deadline, clock);
    const EngineWatch watch(*engine);
    co_await scope(started, watch);
  } catch (...) {
    failure = std::current_exception();
  }
  // The end runs whatever happened, a cancellation included: nothing may
  // cancel it in turn.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);
  if (engine) {
    platform::ChildProcess* child = &*engine;
    // Waiting for the end of a killed process is short but is still a wait,
    // so it happens off the loop.
    asio::awaitable<bool> ending = async::offload([child] {
      child->terminate();
      child->wait();
      return true;
    });
    const bool ended = co_await std::move(ending);
    (void)ended;
  }
  file.remove();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> running(fs::path exe, Json config, std::uint16_t port, Clock::Duration startup_limit,
                              Clock& clock, EngineScope scope) {
  WatchedScope watched = [scope = std::move(scope)](bool started, const EngineWatch&) { return scope(started); };
  return running(std::move(exe), std::move(config), port, startup_limit, clock, std::move(watched));
}

int rejected_outbound(std::string_view errors) {
  // Decoding names "outbounds[N]"; building an outbound names "outbound[N]".
  static const std::regex OUTBOUND(R"(outbounds?\[(\d+)\])");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(errors.begin(), errors.end(), match, OUTBOUND)) {
    return -1;
  }
  const auto digits = match[1];
  int index = -1;
  const auto [end, error] = std::from_chars(&*digits.first, &*digits.first + digits.length(), index);
  if (error != std::errc() || end != &*digits.first + digits.length()) {
    return -1;
  }
  return index;
}

asio::awaitable<std::optional<int>> invalid_outbound(fs::path exe, Json config) {
  TemporaryConfig file(config);
  auto check = std::make_shared<platform::ChildProcess>(
      start_engine(exe, {"check", "-c", paths::to_utf8(file.path())},
                   {.output = platform::Output::Discard, .errors = platform::Output::Capture}));
  // Built apart from the await: GCC 12 destroys twice a lambda that an
  // awaited call converts into a std::function parameter, which freed the
  // process handle here while the check still ran.
  const std::function<void()> end_check = [check] { check->terminate(); };
  asio::awaitable<platform::ExitStatus> exit =
      async::offload([check] { return check->wait().value_or(platform::ExitStatus{}); });
  asio::cancellation_signal signal;
  const platform::ExitStatus status = co_await async::with_stop(std::move(exit), signal, end_check);
  file.remove();
  if (status.code == 0) {
    co_return std::nullopt;
  }
  const std::string errors = text::decode_utf8_lossy(check->errors());
  const int index = rejected_outbound(errors);
  co_return index;
}

platform::ProcessId spawn_detached(const fs::path& exe, const Json& config, const fs::path& cfg_path,
                                   const std::optional<fs::path>& errors) {
  write_working_config(config, cfg_path);
  try {
    return platform::start_detached(exe, {"run", "-c", paths::to_utf8(cfg_path)}, errors);
  } catch (const std::system_error& e) {
    throw FileError("не удалось запустить движок " + paths::to_utf8(exe) + ": " + e.code().message());
  }
}

}  // namespace brisvane::engine
