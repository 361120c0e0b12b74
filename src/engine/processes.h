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

namespace brisvane::engine {

inline constexpr std::chrono::milliseconds DEFAULT_STARTUP_LIMIT{5000};
// While waiting for an engine's port: how often it is tried, and how long
// one connection attempt may take.
inline constexpr std::chrono::milliseconds PORT_POLL_INTERVAL{50};
inline constexpr std::chrono::milliseconds PORT_CONNECT_LIMIT{500};

// `count` distinct free TCP ports of 127.0.0.1, in the order found. All
// sockets are held until the last is bound, so no port comes twice; another
// program may still take one before the engine binds it. Throws
// std::system_error when a socket cannot be opened or bound.
[[nodiscard]] std::vector<std::uint16_t> free_ports(std::size_t count);

// The body of a running() scope; it is told whether the engine's port
// accepted a connection within the start-up limit.
using EngineScope = std::function<boost::asio::awaitable<void>(bool started)>;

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
