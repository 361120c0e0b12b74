/*
 * Runs a world program as a child process and turns the JSON file it writes into a LabDescription.
 * The LabWorld constructor watches its temporary folder, starts the child there, and loops over
 * reading the file, checking the child and sleeping in poll until parse_description() succeeds or
 * an exception leaves. After that, description_ is a fixed snapshot, and the node and canary calls
 * go through a control client built from its control_url. The folder, the child and the
 * description share one lifetime, so stop() runs before any of them is destroyed. wait_gone()
 * stands apart and needs only a pid.
 */
#include "lab_world.h"

#include "core/files.h"
#include "net/tls.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <stdexcept>

#ifndef BRISVANE_LAB_WORLD_PROGRAM
#error "BRISVANE_LAB_WORLD_PROGRAM names the world program of this build"
#endif

namespace brisvane::lab {

namespace {

constexpr const char* DESCRIPTION_NAME = "world.json";
constexpr const char* LOG_NAME = "world.log";

// Null, and any other value that is not a string, becomes nullopt, while "" stays a present, empty
// string. The caller's at() still insists that the key exists.
std::optional<std::string> optional_text(const Json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// Keeps three answers apart: true, false, and nullopt for null. A number such as 0 or 1 is not a
// boolean in JSON and also gives nullopt.
std::optional<bool> optional_bool(const Json& value) {
  return value.is_boolean() ? std::optional<bool>(value.get<bool>()) : std::nullopt;
}

// The four strings are passed by position, so their order here must follow the fields of
// EnginePin. A missing key throws Json::exception, which parse_description() translates.
EnginePin pin_of(const Json& pin) {
  return EnginePin{pin.at("version").get<std::string>(), pin.at("archive_url").get<std::string>(),
                   pin.at("archive_sha256").get<std::string>(), pin.at("exe_sha256").get<std::string>()};
}

// Owns one descriptor and closes it on every way out, exceptions included. A negative value is
// accepted, so the result of a failed call can be stored first and tested through get(). Copying
// is deleted, which also leaves no move, so no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// The pointers lead into this object's own nodes, in id order. They dangle once the description is
// destroyed or nodes is changed, so do not call this on a temporary. A fault that no node has
// gives an empty vector.
std::vector<const LabNode*> LabDescription::with_fault(std::string_view fault) const {
  std::vector<const LabNode*> out;
  for (const LabNode& node : nodes) {
    if (node.fault == fault) {
      out.push_back(&node);
    }
  }
  return out;
}

std::vector<std::string> LabDescription::source_urls() const {
  std::vector<std::string> out;
  for (const LabSource& source : sources) {
    out.push_back(source.url);
  }
  return out;
}

// Fields read with at() are required: a missing key or a wrong type throws Json::exception, which
// the catch below turns into a std::runtime_error with the library's message. Nothing partial is
// returned, because lab is local to the try block.
LabDescription parse_description(const Json& description) {
  try {
    LabDescription lab;
    lab.raw = description;
    lab.ca_file = description.at("ca_file").get<std::string>();
    lab.home_address = description.at("home").at("address").get<std::string>();
    lab.home_country = description.at("home").at("country").get<std::string>();
    lab.seed = description.at("seed").get<std::uint64_t>();
    lab.cut_after_s = description.at("cut_after_s").get<double>();

    const Json& env = description.at("environment");
    Environment& out = lab.env;
    out.health_url = env.at("health_url").get<std::string>();
    out.ports_check_url = env.at("ports_check_url").get<std::string>();
    out.trace_url = env.at("trace_url").get<std::string>();
    out.speed_url = env.at("speed_url").get<std::string>();
    for (const Json& meta : env.at("meta_endpoints")) {
      out.meta_endpoints.push_back(MetaEndpoint{meta.at("url").get<std::string>(),
                                                meta.at("address_field").get<std::string>(),
                                                meta.at("country_field").get<std::string>()});
    }
    for (const Json& sites : env.at("local_sites")) {
      out.local_sites.push_back(
          LocalSites{sites.at("country").get<std::string>(), sites.at("urls").get<std::vector<std::string>>()});
    }
    out.stun_host = env.at("stun_host").get<std::string>();
    out.stun_port = env.at("stun_port").get<int>();
    out.search_url = env.at("search_url").get<std::string>();
    out.listing_url = env.at("listing_url").get<std::string>();
    out.raw_url = env.at("raw_url").get<std::string>();
    out.warp_api = env.at("warp_api").get<std::string>();
    out.warp_default_host = env.at("warp_default_host").get<std::string>();
    lab.linux_engine = pin_of(env.at("engine").at("linux"));
    lab.windows_engine = pin_of(env.at("engine").at("windows"));
    // Copies values read above, so linux_engine and ca_file must already be filled in.
    out.engine = lab.linux_engine;
    out.ca_bundle = lab.ca_file;

    for (const Json& source : description.at("sources")) {
      lab.sources.push_back(LabSource{source.at("url").get<std::string>(), source.at("kind").get<std::string>(),
                                      source.at("node_ids").get<std::vector<int>>()});
    }
    lab.discovered_urls = description.at("discovery").at("urls").get<std::vector<std::string>>();
    lab.dead_discovered_urls = description.at("discovery").at("dead_urls").get<std::vector<std::string>>();
    const Json& warp = description.at("warp");
    lab.warp.refusing_api = warp.at("refusing_api").get<std::string>();
    lab.warp.refusal_status = warp.at("refusal_status").get<int>();
    const Json& registered = warp.at("expect");
    lab.warp.peer_host = registered.at("peer_host").get<std::string>();
    lab.warp.peer_port = registered.at("peer_port").get<int>();
    lab.warp.peer_public_key = registered.at("peer_public_key").get<std::string>();
    lab.warp.addresses = registered.at("addresses").get<std::vector<std::string>>();
    lab.warp.reserved = registered.at("reserved").get<std::vector<int>>();
    const Json& hostile = description.at("hostile");
    lab.hostile.large_url = hostile.at("large_url").get<std::string>();
    lab.hostile.large_bytes = hostile.at("large_bytes").get<std::size_t>();
    lab.hostile.endless_url = hostile.at("endless_url").get<std::string>();
    // A world of an older tree has no control channel.
    if (description.contains("control")) {
      // Once "control" is present, "canary" is required too, and its absence throws. Without
      // "control" both URLs stay empty.
      lab.control_url = description.at("control").at("url").get<std::string>();
      lab.canary_url = description.at("canary").at("url").get<std::string>();
    }
    // This is the pid the world reports for itself. It differs from LabWorld::pid() when
    // options.program is a wrapper that starts the world as its own child.
    lab.world_pid = description.at("processes").at("world").get<pid_t>();
    lab.v2ray_pids = description.at("processes").at("v2ray").get<std::vector<pid_t>>();

    for (const Json& node : description.at("nodes")) {
      LabNode entry;
      entry.id = node.at("id").get<int>();
      entry.name = node.at("name").get<std::string>();
      entry.link = node.at("link").get<std::string>();
      entry.kind = node.at("kind").get<std::string>();
      entry.protocol = node.at("protocol").get<std::string>();
      entry.transport = node.at("transport").get<std::string>();
      entry.tls = node.at("tls").get<std::string>();
      entry.fault = node.at("fault").get<std::string>();
      entry.server = node.at("server").get<std::string>();
      entry.port = node.at("port").get<int>();
      entry.source = node.at("source").get<std::string>();
      // value() supplies the default only when the key is absent; a present value of the wrong
      // type, null included, still throws. refused_field below works the same way.
      entry.controllable = node.value("controllable", false);
      const Json& expect = node.at("expect");
      entry.expect.reachable = expect.at("reachable").get<bool>();
      entry.expect.refused = expect.at("refused").get<bool>();
      entry.expect.refused_field = expect.value("refused_field", "");
      entry.expect.alive = expect.at("alive").get<bool>();
      entry.expect.exit_ip = optional_text(expect.at("exit_ip"));
      entry.expect.country = optional_text(expect.at("country"));
      entry.expect.ports_ok = optional_bool(expect.at("ports_ok"));
      entry.expect.udp_ok = optional_bool(expect.at("udp_ok"));
      entry.expect.local_ok = optional_bool(expect.at("local_ok"));
      // The key must exist, but a value that is not a number leaves the field nullopt. Whole
      // numbers count: 2 is stored as 2.0.
      if (expect.at("cut_after_s").is_number()) {
        entry.expect.cut_after_s = expect.at("cut_after_s").get<double>();
      }
      // Keeps nodes[i].id == i, so an id can serve as an index. With two nodes stored, the next
      // must have id 2; a repeated 1 or a skipped 3 throws. This runtime_error is no
      // Json::exception, so it passes the catch below unchanged.
      if (entry.id != static_cast<int>(lab.nodes.size())) {
        throw std::runtime_error("узлы описания не по порядку");
      }
      lab.nodes.push_back(std::move(entry));
    }
    return lab;
  } catch (const Json::exception& e) {
    throw std::runtime_error(std::string("описание лаборатории не читается: ") + e.what());
  }
}

std::filesystem::path world_program() {
  return BRISVANE_LAB_WORLD_PROGRAM;
}

// Returns true when the end was seen or the pid no longer exists, and false on a timeout or any
// other error, so false does not prove that the process still runs. A zero limit makes it a single
// check.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    return errno == ESRCH;  // already gone
  }
  // A pidfd of a process that is not our child becomes readable when it has
  // ended; one of a child of ours, once it has become a zombie.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The remaining time is computed anew each round, so signals do not stretch the limit:
    // interrupted 4 s into a 15 s limit, the next poll gets about 11000 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{pidfd.get(), POLLIN, 0};
    // The clamp to 0 matters because poll takes a negative timeout as waiting forever.
    const int n = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n > 0) {
      return true;
    }
    if (n == 0 || (n < 0 && errno != EINTR)) {
      return false;
    }
  }
}

LabWorld::LabWorld(LabWorldOptions options) {
  const std::filesystem::path description = description_file();
  // The watch must exist before the child starts, or a description written in between would raise
  // no event. IN_MOVED_TO covers a file renamed into place, IN_CLOSE_WRITE one written there
  // directly. Non-blocking mode lets the draining loop below end.
  const Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch.get() < 0 || ::inotify_add_watch(watch.get(), folder_.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    throw std::runtime_error("inotify не доступен");
  }

  // Has to happen before the start: under a prefix the child may run as another user, who must be
  // able to create the description here.
  if (!options.prefix.empty()) {
    std::filesystem::permissions(folder_.path(), std::filesystem::perms::all);
  }
  ChildOptions child;
  // The prefix comes first, so its command receives the program and its arguments as its own. With
  // default options the arguments after the description are --nodes 150 --seed 1 --cut-after
  // 5.000000 --hostile 0; to_string writes a double with six decimals.
  child.argv = options.prefix;
  child.argv.insert(
      child.argv.end(),
      {(options.program.empty() ? world_program() : options.program).string(), "--description", description.string(),
       "--nodes", std::to_string(options.nodes), "--seed", std::to_string(options.seed), "--cut-after",
       std::to_string(options.cut_after_s), "--hostile", std::to_string(options.hostile)});
  if (!options.engine.empty()) {
    child.argv.push_back("--engine");
    child.argv.push_back(options.engine.string());
  }
  // Output goes to a file so that log() can quote it in the errors below, even after the child has
  // ended.
  child.output = Output::File;
  child.output_file = folder_.path() / LOG_NAME;
  child.death_signal = SIGTERM;  // so that it still cleans up after us
  child_ = std::make_unique<ChildProcess>(std::move(child));

  const Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child_->pid(), 0)));
  const auto deadline = std::chrono::steady_clock::now() + options.ready_limit;
  for (;;) {
    // A file that is absent or not yet complete JSON just leads to another wait. Complete JSON
    // that parse_description() rejects throws out of the constructor at once, without a retry.
    if (std::optional<std::string> text = files::read_file(description)) {
      std::optional<Json> parsed = parse_json(*text);
      if (parsed) {
        // Read once only. If the world later rewrites the file, for example with the pid of a
        // restarted node server, description_ keeps the old values and the file has to be read
        // again.
        description_ = parse_description(*parsed);
        return;
      }
    }
    if (!child_->running()) {
      throw std::runtime_error("лабораторный мир не поднялся (" + child_->status_text() + "): " + log());
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Stopped here because the destructor does not run for an object whose constructor throws.
      // The log is read afterwards, so it includes what the child wrote while ending.
      child_->stop();
      throw std::runtime_error("лабораторный мир не готов за " + std::to_string(options.ready_limit.count()) +
                               " мс: " + log());
    }
    // The result of poll is ignored, since an event, a timeout and a signal all lead back to the
    // same checks above. If no pidfd could be opened, only the watch is polled, and an early exit
    // is noticed at the next folder event or the deadline.
    pollfd ready[2] = {{watch.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    (void)::poll(ready, pidfd.get() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    char events[4096];
    // Empties the queue, as unread events would make every later poll return at once. Draining
    // before the file is read again loses nothing: a later write queues a new event.
    while (::read(watch.get(), events, sizeof events) > 0) {
    }
  }
}

LabWorld::~LabWorld() {
  stop();
}

std::filesystem::path LabWorld::description_file() const {
  return folder_.path() / DESCRIPTION_NAME;
}

// Reads the file afresh on each call; a missing log gives the same empty string as an empty one.
std::string LabWorld::log() const {
  return files::read_file(folder_.path() / LOG_NAME).value_or("");
}

// child_ is kept, so status(), pid() and log() still answer afterwards. The destructor calls this
// again after an explicit stop.
void LabWorld::stop() {
  if (child_) {
    child_->stop(std::chrono::seconds(15));
  }
}

// Like the calls below, this builds a fresh client from control_url. They are const because
// nothing in LabWorld changes: description_ still shows the node as it was at the start, and the
// returned state is the current one.
NodeControlState LabWorld::kill_node(int id) const {
  return control().kill(id);
}

NodeControlState LabWorld::revive_node(int id) const {
  return control().revive(id);
}

NodeControlState LabWorld::flap_node(int id) const {
  return control().flap(id);
}

NodeControlState LabWorld::cut_node(int id, std::uint64_t bytes) const {
  return control().cut(id, bytes);
}

NodeControlState LabWorld::node_state(int id) const {
  return control().state(id);
}

std::vector<CanaryRequest> LabWorld::canary_requests() const {
  return control().canary();
}

void LabWorld::reset_canary() const {
  control().reset_canary();
}

}  // namespace brisvane::lab
