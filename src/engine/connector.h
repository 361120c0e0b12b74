#pragma once
// The connector owns the working connection: one long-lived engine serving
// a pool of nodes behind a urltest group, plus, in proxy mode, the system
// proxy pointed at the engine's local port. It starts, restarts and stops
// that connection (or replaces it with the blocking engine of the kill
// switch), records it in the session record run/session.json, reports its
// status, and repairs what an earlier run left behind: a system proxy that
// points at a port where nothing listens, and engines whose owner is gone.
//
// It keeps no state of the connection in memory: the record, the system
// proxy and the processes are the state, so any thread and any later
// process learn the same. It chooses no nodes; callers hand it a pool.
//
// The session record, keys in this order:
//   "pid"            the engine's process id
//   "port"           its local mixed port
//   "mode"           "proxy" or "tun"
//   "started_at"     wall-clock seconds of the start
//   "nodes"          [{"name", "endpoint", "protocol"}, ...] in pool order; [] when blocking
//   "blocking"       the kill switch's engine
//   "system_proxy"   this connection pointed the system proxy at its port
//   "previous_proxy" the user's own proxy settings to give back, or null
//   "second_hop"     true, present only with the second hop's endpoint
//   "engine_start"   when the engine process started, as the system counts
//                    it (platform::process_start_time); with "pid" it names
//                    the process, where a pid alone may be another's after
//                    a reboot. Absent in records of older versions.
// A record that exists means: this engine is the application's connection.
// The engine of a record is this data folder's working engine (its engine
// file run on run/active.json), and, where the record has "engine_start",
// the process started then; a process that cannot be told to be one (of
// another user, a pid given away) is never ended nor counted as running.
// Records and proxy settings of another shape (a hand-edited or foreign
// file) never make an operation fail: a member of the wrong type reads as
// missing.
//
// The user's own proxy settings are never lost. While the proxy points at
// the port, they are in the record's "previous_proxy", and held apart in
// run/user_proxy.json too, so that the spans where no record exists
// (between the old record and the new one, after a start whose engine
// never listened, after a kill in the middle of a start) and a record lost
// or torn lose nothing: the next start carries them into its record, and
// releasing an orphaned proxy writes them back.
//
// Overlapping callers: every operation that changes something (start,
// start_blocking, stop, stop_stray_engines) holds the data folder's lock for
// its whole run: a mutex shared by every Connector of the process on that
// folder, then an exclusive lock on run/connector.lock shared with other
// processes (the command line beside the desktop application). So two
// starts never interleave: the second finds the first's record and replaces
// that engine. A start also ends this folder's engines without owner and
// refuses a port that another program holds, and it takes the engine as
// started only when its own process still runs once the port accepts, so
// a record never names an engine that failed to bind. status(),
// orphaned_proxy_port() and stray_engines() only read and take no lock: a
// reader may see a start half-way (the new record before its port opens,
// "running" false).
//
// Threads: any thread may call any member; the members of one object share
// nothing but what the constructor was given, which must outlive it.

#include "core/clock.h"
#include "core/endpoints.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/models.h"
#include "core/paths.h"
#include "engine/config.h"
#include "engine/sysproxy.h"
#include "platform/processes.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::connector {

using platform::ProcessId;

// The local port of the working and the blocking engine (the browser
// extension is told to use it too).
inline constexpr std::uint16_t DEFAULT_PORT = 12080;
// How long a started engine has to open its port, how often it is tried,
// and how long one try may take.
inline constexpr std::chrono::milliseconds START_LIMIT{6000};
inline constexpr std::chrono::milliseconds PORT_POLL_INTERVAL{100};
inline constexpr std::chrono::milliseconds PORT_CONNECT_LIMIT{500};
// How long a start waits for the engine it replaced to let go of the port.
inline constexpr std::chrono::milliseconds RELEASE_LIMIT{3000};

// Whether this process has administrator rights (TUN mode needs them).
using IsAdmin = std::function<bool()>;

// Writes the session record over the file (state::save_session); tests
// hand in one that fails or waits at a chosen write.
using SessionWriter = std::function<void(const Json& record, const std::filesystem::path& file)>;

enum class SystemProxyUse {
  Set,    // proxy mode points the system proxy at the port
  Leave,  // browser-only: the system proxy is the user's alone
};

struct StartOptions {
  std::uint16_t port = DEFAULT_PORT;
  std::string mode{engine::MODE_PROXY};  // MODE_PROXY or MODE_TUN
  SystemProxyUse system_proxy = SystemProxyUse::Set;
  // The second hop's WireGuard endpoint object (its detour "auto"), or none.
  std::optional<Json> second_hop{};
};

struct StrayStop {
  int stopped = 0;
  std::vector<ProcessId> failed;  // strays this process has no right to end
};

// What a stop did.
struct Stopped {
  bool connection = false;  // a recorded connection was ended, its record deleted
  // The user's own proxy settings were written back (from the record, or,
  // without one, from those held apart).
  bool gave_back_proxy = false;
  // Without a record: the port of this computer where the system proxy was
  // left while nothing listened, released.
  std::optional<std::uint16_t> released_proxy;
  // This folder's engines that no record named, ended.
  std::vector<ProcessId> unrecorded;

  [[nodiscard]] explicit operator bool() const { return connection || released_proxy || !unrecorded.empty(); }
};

// What supervision acts through: the connection's start, block, stop and
// status, as the Connector below does them (tests hand in fakes).
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Json start(std::span<const Node> nodes, const StartOptions& options) = 0;
  virtual Json start_blocking(std::uint16_t port, std::string_view mode, SystemProxyUse system_proxy) = 0;
  virtual Stopped stop() = 0;
  [[nodiscard]] virtual Json status() const = 0;
};

class Connector final : public Connection {
 public:
  // `clock`, `proxy` and `is_admin` must outlive the connector.
  Connector(Environment env, paths::DataDir data, Clock& clock, sysproxy::SystemProxy& proxy, IsAdmin is_admin,
            SessionWriter write_session = {});

  // Starts a working connection over `nodes`, replacing whatever ran, and
  // returns its record. Throws ValueError for an empty pool and
  // PermissionError for TUN without rights (nothing changed then; on Linux
  // TunRightsMissing: TUN runs the engine's copy that holds the rights,
  // engine/tun_engine.h, which must pass its check);
  // PermissionError when the running engine cannot be ended (nothing
  // changed); SystemProxyUnavailable before anything changes;
  // EngineMissing / EngineTampered, RuntimeError when the engine does not
  // come up within START_LIMIT or the port is another program's (the old
  // engine is gone then, and no record remains: the system proxy, if the
  // old connection had set it, stays on the closed port, so that traffic is
  // refused rather than sent out directly); FileError when the record
  // cannot be written, and what the system proxy's writes throw: a start
  // that fails once its engine runs ends it, removes its record and writes
  // the proxy back as it was (where even that fails, the user's settings
  // stay held for the next stop).
  Json start(std::span<const Node> nodes, const StartOptions& options) override;
  Json start(std::span<const Node> nodes) { return start(nodes, StartOptions{}); }

  // Replaces the connection by the blocking engine on the same port (and in
  // TUN mode the same adapter); its record has no nodes and "blocking"
  // true. Failures as start's.
  Json start_blocking(std::uint16_t port, std::string_view mode, SystemProxyUse system_proxy) override;
  Json start_blocking(std::uint16_t port = DEFAULT_PORT, std::string_view mode = engine::MODE_PROXY) {
    return start_blocking(port, mode, SystemProxyUse::Set);
  }

  // Ends the connection: the engine ended, and every other working engine
  // of this folder that no record names (a start killed before its first
  // record, a record lost or torn), the user's proxy settings written back
  // where the connection had set the proxy and it still points at one of
  // the application's own ports, the record deleted. Without a
  // record, releases an orphaned system proxy, giving back the user's
  // settings where they are held. Converts to true when something was
  // stopped or released. Throws PermissionError (an engine started with
  // rights this process lacks); the recorded engine's refusal changes
  // nothing.
  Stopped stop() override;

  // The record plus "running" (the engine is alive and its port accepts)
  // and "proxy_url"; without a record "running": false and
  // "orphaned_proxy" (a port, or null). Either has "unrecorded_engines"
  // (pids) while working engines of this folder run that no record names.
  // Changes nothing.
  [[nodiscard]] Json status() const override;

  // The port of this computer the system proxy points at while nothing
  // listens there, when it is the application's own: the record's, the one
  // the user's settings are held for, or DEFAULT_PORT. A live local proxy,
  // or one on another port, may be another program's and is never reported.
  [[nodiscard]] std::optional<std::uint16_t> orphaned_proxy_port() const;

  // Engines without owner: this data folder's working engines (its engine
  // file run on its run/active.json) other than the recorded one, whatever
  // their parent (a reaper of orphans such as systemd --user keeps one
  // alive). An engine of another folder, a batch engine or a check (other
  // configuration files) is never one.
  [[nodiscard]] std::vector<ProcessId> stray_engines() const;
  StrayStop stop_stray_engines();

 private:
  struct Launch;
  Json launch(Launch& launch);
  Stopped stop_locked();
  void release_for_restart(const Json& previous);
  // `ended`, where given, gets the pids it ended.
  StrayStop stop_strays_locked(std::vector<ProcessId>* ended = nullptr);
  // True when it ended the recorded engine; false when none of ours ran.
  bool terminate_recorded(const Json& record);

  Environment env_;
  paths::DataDir data_;
  Clock& clock_;
  sysproxy::SystemProxy& proxy_;
  IsAdmin is_admin_;
  SessionWriter write_session_;
};

// The pool as the record lists it: name, endpoint, protocol of each node.
[[nodiscard]] Json node_entries(std::span<const Node> nodes);

}  // namespace brisvane::connector
