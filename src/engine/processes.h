#pragma once
// Engine processes: the offline check of a configuration, short-lived batch
// engines that live for one scope, and the long-lived working engine.
//
// Every engine runs from the path it is given (the verified file, see
// installation.h), never through a shell or the search path, with its
// configuration in a file readable by the user only, and joins the guard
// (process_guard.h). Engines write nothing the application reads except the
// errors of `check` and the working engine's standard error, which the
// connector has appended to the engine's log.
//
// Coroutines take their arguments by value, so that nothing they read can
// go away while they are suspended; `clock` must outlive the call.
//
// Threads: running() and invalid_outbound() are coroutines of the caller's
// event loop and never block it for longer than a process start; many may
// run at once. free_ports() and spawn_detached() block briefly and may be
// called from any thread.

#include "core/clock.h"
#include "core/json.h"
#include "platform/local_ports.h"
#include "platform/processes.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace brisvane::platform {
class ChildProcess;
}  // namespace brisvane::platform

namespace brisvane::engine {

inline constexpr std::chrono::milliseconds DEFAULT_STARTUP_LIMIT{5000};
// While waiting for an engine's port: how often it is tried, and how long
// one connection attempt may take.
inline constexpr std::chrono::milliseconds PORT_POLL_INTERVAL{50};
inline constexpr std::chrono::milliseconds PORT_CONNECT_LIMIT{500};

// Engines listen below the ports the system hands out by itself
// (platform/local_ports.h): a port an engine frees when it dies is then
// taken by no program that binds port 0 and by no outgoing connection, ours
// included, so that nothing but that engine ever answers there unless a
// program asks for that very number. Where the system leaves too little
// room below (fewer than MIN_BATCH_PORTS), the ports above its range serve,
// and where there is none there either, the lowest unprivileged ones.
inline constexpr std::uint16_t BATCH_PORT_SPAN = 8192;
inline constexpr std::uint16_t MIN_BATCH_PORTS = 1024;
inline constexpr std::uint16_t LOWEST_UNPRIVILEGED_PORT = 1024;
// The ports free_ports takes from, given the system's own.
[[nodiscard]] platform::PortRange batch_ports_of(platform::PortRange ephemeral);

// `count` distinct free TCP ports of 127.0.0.1 from batch_ports_of(the
// system's range), taken in turn from a random start (so that batches of
// one process never meet on a port until the range has been walked, and
// processes side by side rarely). All sockets are held until the last is
// bound, so each port was free when the list was made; another program may
// still take one before the engine binds it. Throws std::system_error when
// a socket cannot be opened or the range has no free port left.
[[nodiscard]] std::vector<std::uint16_t> free_ports(std::size_t count);

// What a running() scope may ask of the engine it runs beside.
class EngineWatch {
 public:
  explicit EngineWatch(platform::ChildProcess& process) : process_(process) {}
  // Whether the engine's process has ended. Asked of the process itself,
  // which nothing else can stand in for: the port it listened on may be
  // another program's a moment after it died. Never waits; call it on the
  // scope's loop.
  [[nodiscard]] bool ended() const;

 private:
  platform::ChildProcess& process_;
};

// The body of a running() scope; it is told whether the engine's port
// accepted a connection within the start-up limit, and may watch the engine.
using EngineScope = std::function<boost::asio::awaitable<void>(bool started)>;
using WatchedScope = std::function<boost::asio::awaitable<void>(bool started, const EngineWatch& engine)>;

// Runs the engine with `config` for the duration of `scope`:
//
//   co_await engine::running(exe, config, ports.back(), limit, clock,
//                            [&](bool started) -> asio::awaitable<void> { ... });
//
// The configuration goes to a temporary file; the engine starts with
// "run -c FILE" and is adopted; its port is tried every PORT_POLL_INTERVAL
// (each try limited to PORT_CONNECT_LIMIT) until it accepts or
// `startup_limit` has passed on `clock`. An engine that exits early simply
// never opens the port. However the scope ends (normally, by an error or by
// cancellation), the engine is ended and waited for and the file removed,
// then the scope's error or the cancellation goes on. A file that cannot be
// written (FileError) or an engine that cannot be started at all (FileError)
// fails the call before the scope runs.
boost::asio::awaitable<void> running(std::filesystem::path exe, Json config, std::uint16_t port,
                                     Clock::Duration startup_limit, Clock& clock, WatchedScope scope);
boost::asio::awaitable<void> running(std::filesystem::path exe, Json config, std::uint16_t port,
                                     Clock::Duration startup_limit, Clock& clock, EngineScope scope);

// The engine's offline check ("check -c FILE") of `config`: no value when it
// accepts it; the zero-based index into "outbounds" of the entry its error
// names; -1 for any other rejection. The wait runs off the loop; cancelling
// the caller ends the check's process. FileError when the file cannot be
// written or the engine cannot be started.
boost::asio::awaitable<std::optional<int>> invalid_outbound(std::filesystem::path exe, Json config);

// The outbound an engine's error text names: "outbounds[N]" as decoding
// reports it or "outbound[N]" as building an outbound does; -1 when it
// names none (or a number beyond int).
[[nodiscard]] int rejected_outbound(std::string_view errors);

// Writes the working configuration to `cfg_path` (indented, CR LF, readable
// by the user only, replaced atomically), starts the long-lived engine
// detached with "run -c cfg_path" and returns its pid; its standard error
// is appended to `errors` where given. The file stays; no handle is kept.
// The caller adopts the engine and waits for its port. FileError when the
// file cannot be written or the engine cannot be started.
[[nodiscard]] platform::ProcessId spawn_detached(const std::filesystem::path& exe, const Json& config,
                                                 const std::filesystem::path& cfg_path,
                                                 const std::optional<std::filesystem::path>& errors = std::nullopt);

}  // namespace brisvane::engine
