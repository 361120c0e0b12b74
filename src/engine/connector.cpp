#include "engine/connector.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/state.h"
#include "core/text.h"
#include "engine/installation.h"
#include "engine/process_guard.h"
#include "engine/processes.h"
#include "engine/tun_engine.h"
#include "platform/files.h"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/file_lock.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace brisvane::connector {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

logs::Logger& log() {
  return logs::get("connector");
}

// Beside the record in run/: the user's own proxy settings while no record
// holds them, and the lock that serialises processes.
constexpr const char* HELD_PROXY_FILE = "user_proxy.json";
constexpr const char* LOCK_FILE = "connector.lock";
constexpr const char* LOCAL_HOST = "127.0.0.1";

// --- Records of any shape: a member of the wrong type reads as missing.

std::optional<std::int64_t> integer_member(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) {
    return std::nullopt;
  }
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) {
    return it->get<std::int64_t>();
  }
  return std::nullopt;
}

// A proxy settings record with exactly its three members, or null for
// anything that is not an object (which gives back "switched off").
Json proxy_record(const Json& value) {
  return value.is_object() ? sysproxy::to_json(sysproxy::from_json(value)) : Json(nullptr);
}

// Writes a kept record back; null or an empty object switches the proxy off.
void give_back(sysproxy::SystemProxy& proxy, const Json& previous) {
  if (previous.is_object() && !previous.empty()) {
    proxy.restore(sysproxy::from_json(previous));
  } else {
    proxy.restore();
  }
}

struct RecordView {
  ProcessId pid = 0;
  std::uint16_t port = 0;
  std::string mode;  // "" when missing
  bool system_proxy = false;
  Json previous_proxy;  // proxy_record of the stored member
  std::optional<double> started_at;
  std::optional<std::uint64_t> engine_start;  // absent in records of older versions
};

RecordView view_of(const Json& record) {
  RecordView view;
  if (const auto pid = integer_member(record, "pid");
      pid && *pid > 0 && *pid <= std::numeric_limits<ProcessId>::max()) {
    view.pid = static_cast<ProcessId>(*pid);
  }
  if (const auto port = integer_member(record, "port"); port && *port > 0 && *port <= 65535) {
    view.port = static_cast<std::uint16_t>(*port);
  }
  if (const auto mode = record.find("mode"); mode != record.end() && mode->is_string()) {
    view.mode = mode->get<std::string>();
  }
  const auto system_proxy = record.find("system_proxy");
  view.system_proxy = system_proxy != record.end() && system_proxy->is_boolean() && system_proxy->get<bool>();
  const auto previous = record.find("previous_proxy");
  view.previous_proxy = previous != record.end() ? proxy_record(*previous) : Json(nullptr);
  if (const auto started = record.find("started_at"); started != record.end() && started->is_number()) {
    view.started_at = started->get<double>();
  }
  if (const auto start = integer_member(record, "engine_start"); start && *start >= 0) {
    view.engine_start = static_cast<std::uint64_t>(*start);
  }
  return view;
}

// --- Processes and ports.

// A path as paths are compared here: resolved, and on Windows without
// regard to case or the kind of slash.
std::string comparable(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) {
    resolved = path;
  }
  std::string text = paths::to_utf8(resolved.lexically_normal());
  if constexpr (fs::path::preferred_separator != '/') {
    std::replace(text.begin(), text.end(), '/', '\\');
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  }
  return text;
}

// ASCII letters compared without case, as Windows compares file names.
bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The data folder's working engine as any user can tell it of any process:
// the folder's engine file run on the folder's working configuration. A
// process whose image cannot be read (another user's, after the system
// gave the pid away) is no engine of ours for that; batch engines and
// checks run on other files and are never taken for it.
struct WorkingEngine {
  std::string exe;     // comparable() of the engine file
  std::string config;  // comparable() of run/active.json
  std::string name;    // the engine file's name, as the process list gives it
};

WorkingEngine working_engine_of(const paths::DataDir& data, const fs::path& exe) {
  return {comparable(exe), comparable(data.active_config_file), paths::to_utf8(exe.filename())};
}

// The process's start time when it is the folder's working engine.
std::optional<std::uint64_t> engine_start_of(ProcessId pid, const WorkingEngine& engine) {
  const std::optional<std::uint64_t> start = platform::process_start_time(pid);
  if (!start || !platform::process_alive(pid)) {
    return std::nullopt;
  }
  const std::optional<std::vector<std::string>> args = platform::process_arguments(pid);
  if (!args || args->size() != 4 || (*args)[1] != "run" || (*args)[2] != "-c" ||
      comparable(paths::from_utf8((*args)[3])) != engine.config) {
    return std::nullopt;
  }
  // The image where it can be read, else the program as it was named.
  const std::optional<fs::path> image = platform::process_image_path(pid);
  if (comparable(image ? *image : paths::from_utf8((*args)[0])) != engine.exe) {
    return std::nullopt;
  }
  // Still the process whose arguments were read.
  if (platform::process_start_time(pid) != start) {
    return std::nullopt;
  }
  return start;
}

// The record's engine: the working engine, and, where the record knows
// when it started, that very process (a pid alone may be another's now).
bool recorded_engine_runs(const RecordView& view, const WorkingEngine& engine) {
  if (view.pid == 0) {
    return false;
  }
  const std::optional<std::uint64_t> start = engine_start_of(view.pid, engine);
  return start && (!view.engine_start || *view.engine_start == *start);
}

// The folder's working engines other than the record's, in list order.
std::vector<ProcessId> strays_of(const RecordView& recorded, const WorkingEngine& engine) {
  std::vector<ProcessId> strays;
  for (const platform::ProcessEntry& entry : process_guard::processes()) {
    if (!same_name_ignoring_case(entry.name, engine.name)) {
      continue;
    }
    const std::optional<std::uint64_t> start = engine_start_of(entry.pid, engine);
    if (!start) {
      continue;
    }
    // Whatever its parent: a reaper of orphans (systemd --user) is one that runs.
    if (entry.pid == recorded.pid && (!recorded.engine_start || *recorded.engine_start == *start)) {
      continue;
    }
    strays.push_back(entry.pid);
  }
  return strays;
}

// The process started at `start` still runs: the pid was not given away.
bool same_process(ProcessId pid, std::optional<std::uint64_t> start) {
  return start && platform::process_alive(pid) && platform::process_start_time(pid) == start;
}

// Ends `pid` only while it is still the process that was started: once the
// engine has gone, the system may have given its id to another program.
// Waits until it has let go of its port.
void end_engine(ProcessId pid, std::optional<std::uint64_t> start) {
  if (same_process(pid, start) && platform::terminate_process(pid) == 0) {
    platform::wait_for_process_exit(pid, RELEASE_LIMIT);
  }
}

bool port_open(std::uint16_t port) {
  asio::io_context context(1);
  asio::ip::tcp::socket socket(context);
  bool connected = false;
  socket.async_connect({asio::ip::address_v4::loopback(), port},
                       [&connected](const boost::system::error_code& ec) { connected = !ec; });
  context.run_for(PORT_CONNECT_LIMIT);
  return connected;
}

// The engine's log, readable by the user only: made so when missing, and
// narrowed when an earlier run left it open to others.
void prepare_engine_log(const fs::path& file) {
  try {
    platform::append_to_file(file, "");
  } catch (const std::system_error& e) {
    throw FileError("не удалось создать " + paths::to_utf8(file) + ": " + e.code().message());
  }
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
}

// How much of what an engine wrote as it failed a message shows.
constexpr std::size_t SHOWN_LINES = 5;
constexpr std::size_t SHOWN_LINE_CHARACTERS = 300;
constexpr std::uintmax_t READ_TAIL_BYTES = std::uintmax_t{64} * 1024;

// The last lines the engine wrote to `file` after its first `from` bytes,
// on one line joined by " / " (a message is one line), each cut short and
// printable, without the colours of a terminal.
std::string last_lines(const fs::path& file, std::uintmax_t from) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (!in || end <= static_cast<std::streamoff>(from)) {
    return "";
  }
  const std::uintmax_t start = std::max<std::uintmax_t>(from, static_cast<std::uintmax_t>(end) > READ_TAIL_BYTES
                                                                  ? static_cast<std::uintmax_t>(end) - READ_TAIL_BYTES
                                                                  : 0);
  in.seekg(static_cast<std::streamoff>(start));
  std::string tail(static_cast<std::size_t>(end - static_cast<std::streamoff>(start)), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<std::size_t>(in.gcount()));
  // ESC [ ... letter: the colours the engine gives its level names.
  static const std::regex COLOUR("\x1b\\[[0-9;]*[A-Za-z]");
  tail = std::regex_replace(tail, COLOUR, "");
  const std::string decoded = text::decode_utf8_lossy(tail);
  std::vector<std::string_view> lines;
  for (const std::string_view line : text::split_lines(decoded)) {
    if (!text::strip(line).empty()) {
      lines.push_back(line);
    }
  }
  std::string shown;
  for (std::size_t i = lines.size() > SHOWN_LINES ? lines.size() - SHOWN_LINES : 0; i < lines.size(); ++i) {
    std::string line = text::printable(text::strip(lines[i]));
    if (line.size() > SHOWN_LINE_CHARACTERS) {
      std::size_t cut = SHOWN_LINE_CHARACTERS;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
        --cut;
      }
      line = line.substr(0, cut) + "…";
    }
    shown += (shown.empty() ? "" : " / ") + line;
  }
  return shown;
}

// --- The lock of one data folder.

std::mutex& folder_mutex(const std::string& folder) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  const std::lock_guard lock(table_mutex);
  std::unique_ptr<std::mutex>& entry = table[folder];
  if (!entry) {
    entry = std::make_unique<std::mutex>();
  }
  return *entry;
}

// Threads of this process first (a file lock belongs to the whole
// process), then other processes.
class FolderLock {
 public:
  explicit FolderLock(const paths::DataDir& data) : local_(folder_mutex(comparable(data.app_dir))) {
    paths::ensure_dirs(data);
    const fs::path file = data.run_dir / LOCK_FILE;
    try {
      platform::append_to_file(file, "");
      file_ = boost::interprocess::file_lock(file.c_str());
      file_.lock();
    } catch (const std::system_error& e) {
      throw FileError("не удалось занять " + paths::to_utf8(file) + ": " + e.code().message());
    } catch (const boost::interprocess::interprocess_exception& e) {
      throw FileError("не удалось занять " + paths::to_utf8(file) + ": " + e.what());
    }
  }
  ~FolderLock() {
    try {
      file_.unlock();
    } catch (...) {  // NOLINT(bugprone-empty-catch): closing the file releases it anyway
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  std::unique_lock<std::mutex> local_;
  boost::interprocess::file_lock file_;
};

// --- The user's settings, held apart while the proxy points at the connection.

// The settings (a proxy settings record, or null for "switched off") and the
// port of this computer the proxy was pointed at in their place.
struct Held {
  Json settings;
  std::uint16_t port = DEFAULT_PORT;
};

fs::path held_file(const paths::DataDir& data) {
  return data.run_dir / HELD_PROXY_FILE;
}

// No value without a usable file. An earlier version held the settings
// alone, always for the default port.
std::optional<Held> load_held(const paths::DataDir& data) {
  const std::optional<std::string> text = files::read_file(held_file(data));
  const std::optional<Json> value = text ? parse_json(*text) : std::nullopt;
  if (!value || !(value->is_object() || value->is_null())) {
    return std::nullopt;
  }
  if (!value->is_object() || !value->contains("port")) {
    return Held{proxy_record(*value), DEFAULT_PORT};
  }
  const std::optional<std::int64_t> port = integer_member(*value, "port");
  if (!port || *port <= 0 || *port > 65535) {
    return std::nullopt;
  }
  const auto settings = value->find("user_proxy");
  return Held{settings != value->end() ? proxy_record(*settings) : Json(nullptr), static_cast<std::uint16_t>(*port)};
}

void save_held(const paths::DataDir& data, const Json& settings, std::uint16_t port) {
  Json held = Json::object();
  held["port"] = port;
  held["user_proxy"] = settings;
  files::write_file(held_file(data), dump_json(held, JSON_INDENT_2));
}

// Only the application's own ports count as its own: the record's, the one
// the held settings are for, and the default. A loopback proxy elsewhere is
// one the user (or another program) set.
bool our_port(const paths::DataDir& data, std::uint16_t port) {
  if (port == 0) {
    return false;
  }
  if (port == DEFAULT_PORT) {
    return true;
  }
  if (const std::optional<Held> held = load_held(data); held && held->port == port) {
    return true;
  }
  return view_of(state::load_session(data.state_file)).port == port;
}

void drop_held(const paths::DataDir& data) {
  std::error_code ec;
  fs::remove(held_file(data), ec);
  if (ec) {
    log().warning("не удалось удалить %s: %s", held_file(data), ec.message());
  }
}

void log_stopped(const RecordView& view, const Clock& clock) {
  const double minutes = view.started_at ? std::max(0.0, (clock.wall_seconds() - *view.started_at) / 60.0) : 0.0;
  log().info("отключено: pid=%s режим=%s работало %s мин", view.pid, view.mode.empty() ? "?" : view.mode,
             fmt::format("{:.0f}", minutes));
}

}  // namespace

Json node_entries(std::span<const Node> nodes) {
  Json entries = Json::array();
  for (const Node& node : nodes) {
    Json entry = Json::object();
    entry["name"] = node.name;
    entry["endpoint"] = node.endpoint();
    entry["protocol"] = node.protocol;
    entries.push_back(std::move(entry));
  }
  return entries;
}

struct Connector::Launch {
  Json config;
  std::uint16_t port = DEFAULT_PORT;
  std::string mode;
  SystemProxyUse system_proxy = SystemProxyUse::Set;
  Json nodes;
  bool blocking = false;
  bool second_hop = false;
};

Connector::Connector(Environment env, paths::DataDir data, Clock& clock, sysproxy::SystemProxy& proxy, IsAdmin is_admin,
                     SessionWriter write_session)
    : env_(std::move(env)),
      data_(std::move(data)),
      clock_(clock),
      proxy_(proxy),
      is_admin_(std::move(is_admin)),
      write_session_(write_session ? std::move(write_session) : SessionWriter(state::save_session)) {}

namespace {

void check_mode_and_port(std::string_view mode, std::uint16_t port) {
  if (mode != engine::MODE_PROXY && mode != engine::MODE_TUN) {
    throw ValueError("неизвестный режим подключения: " + text::printable(mode));
  }
  if (port == 0) {
    throw ValueError("порт подключения не задан");
  }
}

}  // namespace

Json Connector::start(std::span<const Node> nodes, const StartOptions& options) {
  if (nodes.empty()) {
    throw ValueError("нечего подключать: список узлов пуст");
  }
  check_mode_and_port(options.mode, options.port);
  engine::ConnectOptions connect;
  connect.mode = options.mode;
  connect.log_file = data_.log_file;
  connect.second_hop = options.second_hop;
  Launch request{.config = engine::connect_config(env_, nodes, options.port, connect),
                 .port = options.port,
                 .mode = options.mode,
                 .system_proxy = options.system_proxy,
                 .nodes = node_entries(nodes),
                 .blocking = false,
                 .second_hop = options.second_hop && !options.second_hop->empty()};
  return launch(request);
}

Json Connector::start_blocking(std::uint16_t port, std::string_view mode, SystemProxyUse system_proxy) {
  check_mode_and_port(mode, port);
  Launch request{.config = engine::blocking_config(port, mode, data_.log_file),
                 .port = port,
                 .mode = std::string(mode),
                 .system_proxy = system_proxy,
                 .nodes = Json::array(),
                 .blocking = true,
                 .second_hop = false};
  return launch(request);
}

Json Connector::launch(Launch& launch) {
  // TUN's rights first, while nothing has changed.
  const std::optional<fs::path> tun_engine = engine::tun_engine_for(env_, launch.mode, is_admin_);
  const bool set_proxy = launch.system_proxy == SystemProxyUse::Set && launch.mode == engine::MODE_PROXY;
  if (set_proxy && !proxy_.available()) {
    throw sysproxy::unavailable_for(launch.port);
  }
  const FolderLock lock(data_);
  const Json previous = state::load_session(data_.state_file);
  // A loopback entry with nothing behind it, from a connection that left no
  // record, is the application's own and never the user's setting.
  const std::optional<std::uint16_t> orphan_before = previous.empty() ? orphaned_proxy_port() : std::nullopt;
  release_for_restart(previous);

  // The user's own settings, while the proxy still points where they were held for.
  std::optional<Held> held = load_held(data_);
  if (held && proxy_.local_target() != held->port) {
    drop_held(data_);  // the user has set the proxy since: those are theirs now
    held.reset();
  }
  const bool kept = held.has_value();
  const Json carried = kept ? held->settings : Json(nullptr);

  const fs::path exe = tun_engine ? *tun_engine : engine::engine_path(data_, env_.engine);
  // An engine that a killed run left without a record would hold the port.
  stop_strays_locked();
  const Clock::TimePoint release_deadline = clock_.now() + RELEASE_LIMIT;
  while (port_open(launch.port)) {
    if (clock_.now() >= release_deadline) {
      throw RuntimeError("порт 127.0.0.1:" + std::to_string(launch.port) + " занят другой программой");
    }
    clock_.sleep_for(PORT_POLL_INTERVAL);
  }

  // The engine creates its log readable by everyone; made first, it is the
  // user's alone. Its standard error goes there too: why it refused to
  // start is told nowhere else.
  prepare_engine_log(data_.log_file);
  std::error_code size_error;
  const std::uintmax_t log_before = fs::file_size(data_.log_file, size_error);
  const ProcessId pid =
      engine::spawn_detached(exe, launch.config, data_.active_config_file, std::optional<fs::path>(data_.log_file));
  process_guard::adopt(pid);
  const std::optional<std::uint64_t> start = platform::process_start_time(pid);
  Json record = Json::object();
  record["pid"] = pid;
  record["port"] = launch.port;
  record["mode"] = launch.mode;
  record["started_at"] = clock_.wall_seconds();
  record["nodes"] = launch.nodes;
  record["blocking"] = launch.blocking;
  // Until the engine listens, the record says what the proxy is now.
  record["system_proxy"] = kept;
  record["previous_proxy"] = carried;
  if (launch.second_hop) {
    record["second_hop"] = true;
  }
  if (start) {
    record["engine_start"] = *start;
  }
  // A start that fails from here on undoes what it did: no engine, no
  // record, the proxy and the held settings as they were. Where the proxy
  // cannot be written back, the settings stay held for the next stop.
  bool proxy_touched = false;
  sysproxy::Settings proxy_before;
  const auto undo = [&] {
    end_engine(pid, start);
    bool proxy_as_before = true;
    if (proxy_touched) {
      try {
        proxy_.restore(proxy_before);
      } catch (const std::exception& e) {
        proxy_as_before = false;
        log().error("не удалось вернуть системный прокси: %s", error_text(e));
      }
    }
    try {
      if (held) {
        save_held(data_, held->settings, held->port);
      } else if (proxy_as_before) {
        drop_held(data_);
      }
      state::clear_session(data_.state_file);
    } catch (const std::exception& e) {
      log().error("не удалось убрать запись неудавшегося подключения: %s", error_text(e));
    }
  };
  try {
    write_session_(record, data_.state_file);
  } catch (...) {
    undo();
    throw;
  }

  const Clock::TimePoint deadline = clock_.now() + START_LIMIT;
  bool listening = false;
  while (same_process(pid, start)) {
    // The port may be another's only if our engine is gone afterwards.
    if (port_open(launch.port)) {
      listening = same_process(pid, start);
      break;
    }
    if (clock_.now() >= deadline) {
      break;
    }
    clock_.sleep_for(PORT_POLL_INTERVAL);
  }
  if (!listening) {
    log().error("sing-box не занял порт %s, конфиг: %s", launch.port, data_.active_config_file);
    undo();
    const std::string said = last_lines(data_.log_file, size_error ? 0 : log_before);
    throw RuntimeError("sing-box не запустился. Подробности: " + paths::to_utf8(data_.log_file) +
                       (said.empty() ? std::string() : " — последнее, что он написал: " + said));
  }
  log().info("sing-box поднят: pid=%s порт=%s режим=%s блокировка=%s", pid, launch.port, launch.mode, launch.blocking);

  record["started_at"] = clock_.wall_seconds();
  try {
    if (set_proxy || kept) {
      proxy_before = proxy_.snapshot();
    }
    if (set_proxy) {
      if (!kept) {
        // Stored before the switch, so that a kill in between loses nothing,
        // and held apart from the record as long as the proxy is ours, so
        // that a record lost meanwhile loses nothing either.
        const std::optional<std::uint16_t> target = proxy_.local_target();
        const bool own_entry = target && (*target == launch.port || target == orphan_before);
        record["system_proxy"] = true;
        record["previous_proxy"] = own_entry ? Json(nullptr) : sysproxy::to_json(proxy_before);
        save_held(data_, record["previous_proxy"], launch.port);
        write_session_(record, data_.state_file);
      } else if (held->port != launch.port) {
        save_held(data_, carried, launch.port);
      }
      proxy_touched = true;
      proxy_.enable(LOCAL_HOST, launch.port);
    } else if (kept) {
      proxy_touched = true;
      give_back(proxy_, carried);
      drop_held(data_);
      record["system_proxy"] = false;
      record["previous_proxy"] = nullptr;
    }
    write_session_(record, data_.state_file);
  } catch (...) {
    undo();
    throw;
  }
  return record;
}

bool Connector::terminate_recorded(const Json& record) {
  const RecordView view = view_of(record);
  if (!recorded_engine_runs(view, working_engine_of(data_, engine::engine_file_for(data_, env_, view.mode)))) {
    return false;
  }
  if (platform::terminate_process(view.pid) != 0) {
    throw PermissionError("нет прав погасить sing-box (pid " + std::to_string(view.pid) +
                          ") — сессия поднята от администратора");
  }
  return true;
}

void Connector::release_for_restart(const Json& previous) {
  if (previous.empty()) {
    return;
  }
  const RecordView view = view_of(previous);
  const bool terminated = terminate_recorded(previous);
  if (view.system_proxy && view.port != 0 && proxy_.local_target() == view.port) {
    save_held(data_, view.previous_proxy, view.port);
  }
  log_stopped(view, clock_);
  state::clear_session(data_.state_file);
  if (terminated) {
    // The next engine binds the same port. A pid that is no longer the
    // engine's (another program's since a reboot) is not waited for.
    platform::wait_for_process_exit(view.pid, RELEASE_LIMIT);
  }
}

Stopped Connector::stop() {
  const FolderLock lock(data_);
  return stop_locked();
}

Stopped Connector::stop_locked() {
  const Json record = state::load_session(data_.state_file);
  const RecordView view = view_of(record);
  Stopped stopped;
  // Refused for lack of rights before anything has changed.
  const bool ended_recorded = !record.empty() && terminate_recorded(record);
  // Engines of this folder that no record names (a start killed before its
  // first record, a record lost) are the connection as much.
  const StrayStop strays = stop_strays_locked(&stopped.unrecorded);
  if (!strays.failed.empty()) {
    throw PermissionError("нет прав погасить sing-box (pid " + std::to_string(strays.failed.front()) +
                          ") — сессия поднята от администратора");
  }
  std::vector<ProcessId> ended = stopped.unrecorded;
  if (ended_recorded) {
    ended.push_back(view.pid);
  }
  // Until their port is free, so that what the proxy points at is seen as it is.
  for (const ProcessId pid : ended) {
    platform::wait_for_process_exit(pid, RELEASE_LIMIT);
  }

  if (!record.empty()) {
    // Unless the user has pointed the proxy elsewhere since.
    const std::optional<std::uint16_t> target = proxy_.local_target();
    if (view.system_proxy && target && our_port(data_, *target)) {
      give_back(proxy_, view.previous_proxy);
      stopped.gave_back_proxy = true;
    }
    log_stopped(view, clock_);
    state::clear_session(data_.state_file);
    drop_held(data_);
    stopped.connection = true;
    return stopped;
  }
  const std::optional<Held> held = load_held(data_);
  if (const std::optional<std::uint16_t> orphan = orphaned_proxy_port()) {
    log().warning("снимаю зависший системный прокси 127.0.0.1:%s", *orphan);
    const bool held_here = held && held->port == *orphan;
    give_back(proxy_, held_here ? held->settings : Json(nullptr));
    stopped.released_proxy = orphan;
    stopped.gave_back_proxy = held_here && held->settings.is_object();
    drop_held(data_);
  } else if (held && proxy_.local_target() != held->port) {
    drop_held(data_);
  }
  return stopped;
}

Json Connector::status() const {
  const Json record = state::load_session(data_.state_file);
  const RecordView view = view_of(record);
  const WorkingEngine engine = working_engine_of(data_, engine::engine_file_for(data_, env_, view.mode));
  Json status;
  if (record.empty()) {
    status = Json::object();
    status["running"] = false;
    const std::optional<std::uint16_t> orphan = orphaned_proxy_port();
    status["orphaned_proxy"] = orphan ? Json(*orphan) : Json(nullptr);
  } else {
    status = record;
    status["running"] = view.port != 0 && recorded_engine_runs(view, engine) && port_open(view.port);
    status["proxy_url"] = "http://127.0.0.1:" + std::to_string(view.port);
  }
  if (const std::vector<ProcessId> unrecorded = stray_engines(); !unrecorded.empty()) {
    status["unrecorded_engines"] = unrecorded;
  }
  return status;
}

std::optional<std::uint16_t> Connector::orphaned_proxy_port() const {
  const std::optional<std::uint16_t> target = proxy_.local_target();
  if (!target || !our_port(data_, *target) || port_open(*target)) {
    return std::nullopt;
  }
  return target;
}

std::vector<ProcessId> Connector::stray_engines() const {
  // The folder's engine file, and for TUN the copy that holds the rights.
  const RecordView recorded = view_of(state::load_session(data_.state_file));
  std::vector<ProcessId> strays = strays_of(recorded, working_engine_of(data_, data_.singbox_exe));
  const fs::path tun_engine = engine::engine_file_for(data_, env_, engine::MODE_TUN);
  if (comparable(tun_engine) != comparable(data_.singbox_exe)) {
    const std::vector<ProcessId> tun_strays = strays_of(recorded, working_engine_of(data_, tun_engine));
    strays.insert(strays.end(), tun_strays.begin(), tun_strays.end());
  }
  return strays;
}

StrayStop Connector::stop_stray_engines() {
  const FolderLock lock(data_);
  return stop_strays_locked();
}

StrayStop Connector::stop_strays_locked(std::vector<ProcessId>* ended) {
  StrayStop result;
  for (const ProcessId pid : stray_engines()) {
    if (platform::terminate_process(pid) == 0) {
      ++result.stopped;
      log().warning("погашен движок без хозяина: pid=%s", pid);
      if (ended != nullptr) {
        ended->push_back(pid);
      }
    } else {
      result.failed.push_back(pid);
    }
  }
  return result;
}

}  // namespace brisvane::connector
