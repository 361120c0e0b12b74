// A whole test run over a lab world: the reachability pre-filter and
// test_all with the stand-in engine, the real node checks and the real
// defaults, measured against the least time the design allows for the same
// nodes under its own limits.
//
//   build/bin/lab_harness_measure --nodes 1200                        # the world's own mix
//   build/bin/lab_harness_measure --total 1200 --tcp-dead 0.8         # 80 % dead at the TCP level
//   build/bin/lab_harness_measure --nodes 1200 --batch 128 --engines 10   # other than the defaults
//   options: --hold S (15) --cut-after S (5) --seed N (1) --engine FILE --log FILE (the harness's log)
//            --world FILE: another world program (e.g. of a newer tree)
//            --batch N: nodes per engine (TestOptions::batch_size, 64)
//            --engines N: engines at once (at least 2), through TestOptions::concurrency = (N - 1) x batch;
//                         without it the concurrency stays at its default (256: 5 engines of 64)
//
// With --total and --tcp-dead the world gets as many nodes as make the
// reachable share right (its own mix has 10 % unreachable: dead ports and
// unresolvable names), and the rest are nodes on loopback ports that refuse
// connections, spread through the list.
//
// Prints: the mix; the wall time of the pre-filter and of test_all; the
// bound and the ratio; the batches' real and least ends; CPU seconds of
// this process and of the engines (their checks included), per 1,000 nodes;
// this process's peak resident memory (VmHWM; the engines and the world are
// other processes); the peak memory of this process, its engines and
// their v2ray together (sampled, the world left out); and every result
// that differs from the description.
//
// The bound is a replay of the design's own rules with every cost the
// design does not impose set to zero: parts of batch_size in order, at most
// max(1, concurrency / batch_size) + 1 batches at once (first come, first
// served), `concurrency` slots for active phases (first come, first
// served), the hold without a slot, and for each node only the time-outs
// its outcome makes the checks wait out: 3 × request_timeout for a dead
// node whose error is a time-out, request_timeout for blocked UDP (the
// datagram is dropped, so its wait runs out; the lab's blocked ports and
// domestic sites are blackholes that close at once), the hold for a node
// that passed its first phase; engine starts, the engine's check, requests
// that answer and the pre-filter cost nothing.

#include "async/run_blocking.h"
#include "async/semaphore.h"
#include "core/logs.h"
#include "links/parsers.h"
#include "scan/tester.h"
#include "scan/tester_batch.h"
#include "scan/tester_rules.h"
#include "lab_world.h"
#include "net/http_client.h"
#include "support/temp_dir.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace brisvane;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      return std::stol(line.substr(std::string_view(field).size()));
    }
  }
  return 0;
}

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Whether a child of ours has ended (a zombie until it is waited for; the
// world's own handle waits for it, not we).
bool has_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// Loopback ports that refuse connections: bound, never listening, held
// for the run so that nothing else takes them.
class RefusingPorts {
 public:
  explicit RefusingPorts(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
      fds_.push_back(fd);
      ports_.push_back(ntohs(address.sin_port));
    }
  }
  ~RefusingPorts() {
    for (int fd : fds_) {
      ::close(fd);
    }
  }
  [[nodiscard]] int port(std::size_t i) const { return ports_[i % ports_.size()]; }

 private:
  std::vector<int> fds_;
  std::vector<int> ports_;
};

// Memory of the processes of a run, in KiB, at one moment: what
// /proc/PID/smaps_rollup says of each (Rss counts the pages a process shares
// with others, such as v2ray's program text, once for every process; Pss
// shares them out).
struct TreeMemory {
  long rss = 0;
  long pss = 0;
  long ours_pss = 0;
  long engines_pss = 0;  // the stand-ins and their checks
  long v2ray_pss = 0;    // the stand-ins' children
  int processes = 0;
};

// Samples the process tree every 50 ms: this process, its children (the
// stand-in engines and their checks; the lab world and everything under it
// left out) and their children (the engines' v2ray). Two figures come of it:
// - the CPU time of the v2ray children. The engines are ended with SIGKILL,
//   so their children die unreaped by them and never reach our
//   RUSAGE_CHILDREN: they are sampled instead (what a v2ray spends in its
//   last 50 ms is lost). The engines themselves and their checks are our
//   reaped children and are counted exactly;
// - the peak of the memory of all of them together, every fourth sample
//   (a process that lives less than 200 ms may be missed).
class ProcessTree {
 public:
  explicit ProcessTree(pid_t world) : world_(world), thread_([this] { run(); }) {}
  ~ProcessTree() { stop(); }
  void stop() {
    if (thread_.joinable()) {
      stopping_ = true;
      thread_.join();
    }
  }
  // Seconds of CPU the sampled v2ray processes used.
  [[nodiscard]] double v2ray_seconds() const {
    double ticks = 0;
    for (const auto& [pid, sample] : seen_) {
      ticks += static_cast<double>(sample.ticks);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // What the sampling cost.
  [[nodiscard]] double own_seconds() const { return own_seconds_; }
  // The sample of the largest sum of Pss, and the largest sum of Rss seen.
  [[nodiscard]] const TreeMemory& peak() const { return peak_; }
  [[nodiscard]] long peak_rss() const { return peak_rss_; }

 private:
  struct Sample {
    unsigned long long start = 0;
    unsigned long long ticks = 0;
  };
  struct Stat {
    long pid = 0;
    std::string comm;
    long parent = 0;
    unsigned long long ticks = 0;
    unsigned long long start = 0;
  };

  static std::optional<Stat> read_stat(const fs::path& folder) {
    std::ifstream in(folder / "stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      return std::nullopt;
    }
    Stat stat;
    stat.pid = std::stol(text.substr(0, open));
    stat.comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) {
      fields.push_back(field);
    }
    // Fields from the state on: state(3) ppid(4) ... utime(14) stime(15) ... starttime(22).
    if (fields.size() < 20) {
      return std::nullopt;
    }
    stat.parent = std::stol(fields[1]);
    stat.ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
    stat.start = std::stoull(fields[19]);
    return stat;
  }

  // The children of every thread of `pid` (/proc/PID/task/TID/children).
  static std::vector<long> children_of(long pid) {
    std::vector<long> children;
    std::error_code ec;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (long child = 0; in >> child;) {
        children.push_back(child);
      }
    }
    return children;
  }

  // Rss and Pss of one process in KiB; zeros for one that has gone.
  static std::pair<long, long> memory_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long rss = 0;
    long pss = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Rss:")) {
        rss = std::stol(line.substr(4));
      } else if (line.starts_with("Pss:")) {
        pss = std::stol(line.substr(4));
      }
    }
    return {rss, pss};
  }

  void scan(bool with_memory) {
    TreeMemory now;
    const auto count = [&now](long pid, long TreeMemory::*part) {
      const auto [rss, pss] = memory_of(pid);
      if (rss == 0) {
        return;
      }
      now.rss += rss;
      now.pss += pss;
      now.*part += pss;
      ++now.processes;
    };
    if (with_memory) {
      count(::getpid(), &TreeMemory::ours_pss);
    }
    for (long engine : children_of(::getpid())) {
      const std::optional<Stat> own = read_stat("/proc/" + std::to_string(engine));
      if (!own || engine == world_) {
        continue;
      }
      if (with_memory) {
        count(engine, &TreeMemory::engines_pss);
      }
      if (!own->comm.starts_with("brisvane-lab-en")) {
        continue;
      }
      for (long child : children_of(engine)) {
        const std::optional<Stat> stat = read_stat("/proc/" + std::to_string(child));
        if (!stat) {
          continue;
        }
        Sample& sample = seen_[std::to_string(stat->pid) + ":" + std::to_string(stat->start)];
        sample.start = stat->start;
        sample.ticks = std::max(sample.ticks, stat->ticks);
        if (with_memory) {
          count(child, &TreeMemory::v2ray_pss);
        }
      }
    }
    if (now.pss > peak_.pss) {
      peak_ = now;
    }
    peak_rss_ = std::max(peak_rss_, now.rss);
  }

  void run() {
    for (unsigned round = 0; !stopping_; ++round) {
      scan(round % 4 == 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    scan(true);
    timespec own{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
    own_seconds_ = static_cast<double>(own.tv_sec) + own.tv_nsec / 1e9;
  }

  pid_t world_;
  std::atomic<bool> stopping_{false};
  std::map<std::string, Sample> seen_;
  TreeMemory peak_;
  long peak_rss_ = 0;
  double own_seconds_ = 0;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The replay of the design's rules.

struct Least {
  double active = 0;  // the first phase's forced waits
  bool held = false;  // passed its first phase: the hold and a re-check follow
};

struct Replay {
  std::vector<double> batch_end;
  double end = 0;
};

Replay replay(const std::vector<std::vector<Least>>& parts, std::size_t processes, std::size_t slots, double hold) {
  struct Event {
    double at;
    std::size_t order;
    int kind;  // 0: a slot's phase ends, 1: a hold ends
    std::size_t part;
    std::size_t node;
    bool operator>(const Event& other) const { return at != other.at ? at > other.at : order > other.order; }
  };
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  std::size_t order = 0;
  double now = 0;
  std::size_t free_slots = slots;
  std::deque<std::pair<std::size_t, std::size_t>> slot_queue;
  std::vector<std::vector<int>> phase(parts.size());  // 0 first phase, 1 re-check
  std::vector<std::size_t> left(parts.size());
  Replay out;
  out.batch_end.assign(parts.size(), 0);
  std::size_t free_processes = processes;
  std::size_t next_part = 0;

  const auto phase_time = [&](std::size_t p, std::size_t n) { return phase[p][n] == 0 ? parts[p][n].active : 0.0; };
  const auto ask_slot = [&](std::size_t p, std::size_t n) {
    if (free_slots > 0 && slot_queue.empty()) {
      --free_slots;
      events.push({now + phase_time(p, n), order++, 0, p, n});
    } else {
      slot_queue.emplace_back(p, n);
    }
  };
  const auto start_parts = [&] {
    while (free_processes > 0 && next_part < parts.size()) {
      --free_processes;
      const std::size_t p = next_part++;
      phase[p].assign(parts[p].size(), 0);
      left[p] = parts[p].size();
      if (parts[p].empty()) {
        ++free_processes;
        out.batch_end[p] = now;
        continue;
      }
      for (std::size_t n = 0; n < parts[p].size(); ++n) {
        ask_slot(p, n);
      }
    }
  };
  start_parts();
  while (!events.empty()) {
    const Event event = events.top();
    events.pop();
    now = event.at;
    if (event.kind == 1) {
      phase[event.part][event.node] = 1;
      ask_slot(event.part, event.node);
      continue;
    }
    if (!slot_queue.empty()) {
      const auto [p, n] = slot_queue.front();
      slot_queue.pop_front();
      events.push({now + phase_time(p, n), order++, 0, p, n});
    } else {
      ++free_slots;
    }
    if (phase[event.part][event.node] == 0 && parts[event.part][event.node].held) {
      events.push({now + hold, order++, 1, event.part, event.node});
      continue;
    }
    if (--left[event.part] == 0) {
      out.batch_end[event.part] = now;
      ++free_processes;
      start_parts();
    }
  }
  out.end = now;
  return out;
}

// The real check, noting when the harness handed the node over: its
// engine's port had just accepted.
boost::asio::awaitable<Result> noted_check(std::map<std::string, double>& handed, net::HttpClient& client,
                                           std::string proxy, Node node, const tester::TestOptions& opts,
                                           async::Semaphore& slots, const Environment& env) {
  handed[node.name] = system_clock().wall_seconds();
  Result result = co_await tester::check(client, std::move(proxy), std::move(node), opts, slots, env, system_clock());
  co_return result;
}

}  // namespace

int main(int argc, char** argv) {
  int world_nodes = 1200;
  int total = 0;
  double tcp_dead = 0;
  double hold = 15.0;
  double cut_after = 5.0;
  std::uint64_t seed = 1;
  int batch_size = 0;
  int engines = 0;
  fs::path engine = fs::path(BRISVANE_BIN_DIR) / "brisvane-lab-engine";
  fs::path world_program;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--nodes") {
      world_nodes = std::stoi(value);
    } else if (arg == "--total") {
      total = std::stoi(value);
    } else if (arg == "--tcp-dead") {
      tcp_dead = std::stod(value);
    } else if (arg == "--hold") {
      hold = std::stod(value);
    } else if (arg == "--cut-after") {
      cut_after = std::stod(value);
    } else if (arg == "--batch") {
      batch_size = std::stoi(value);
    } else if (arg == "--engines") {
      engines = std::max(2, std::stoi(value));
    } else if (arg == "--seed") {
      seed = std::stoull(value);
    } else if (arg == "--engine") {
      engine = value;
    } else if (arg == "--world") {
      world_program = value;
    } else if (arg == "--log") {
      logs::setup(value);
    }
  }
  int synthetic = 0;
  if (total > 0) {
    // The world's own mix leaves 90 % of its nodes reachable.
    world_nodes = std::max(11, static_cast<int>(std::lround(total * (1.0 - tcp_dead) / 0.9)));
    synthetic = std::max(0, total - world_nodes);
  }

  testing::TempDir temp;
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  lab::LabWorldOptions options;
  options.nodes = world_nodes;
  options.seed = seed;
  options.cut_after_s = cut_after;
  options.ready_limit = std::chrono::minutes(5);
  options.program = world_program;
  lab::LabWorld world(options);
  const lab::LabDescription& lab = world.description();
  ::setenv("SSL_CERT_FILE", lab.ca_file.c_str(), 1);

  // The world's nodes with the refusing ones spread evenly between them.
  RefusingPorts refusing(16);
  std::vector<Node> nodes;
  std::map<std::string, const lab::LabNode*> described;
  const std::size_t all = lab.nodes.size() + static_cast<std::size_t>(synthetic);
  std::size_t placed_synthetic = 0;
  std::size_t placed_world = 0;
  for (std::size_t i = 0; i < all; ++i) {
    const bool take_synthetic = placed_synthetic < static_cast<std::size_t>(synthetic) &&
                                (placed_world >= lab.nodes.size() ||
                                 (placed_synthetic + 1) * all <= (i + 1) * static_cast<std::size_t>(synthetic));
    if (take_synthetic) {
      const std::string name = "dead-" + std::to_string(placed_synthetic);
      nodes.push_back(*parsers::parse_uri("trojan://pw-" + name + "@127.0.0.1:" +
                                          std::to_string(refusing.port(placed_synthetic)) + "?security=tls#" + name));
      ++placed_synthetic;
      continue;
    }
    const lab::LabNode& node = lab.nodes[placed_world++];
    std::optional<Node> read = parsers::parse_uri(node.link, node.source);
    if (!read) {
      std::fprintf(stderr, "unreadable link of node %d\n", node.id);
      return 1;
    }
    read->name = node.name;
    described[node.name] = &node;
    nodes.push_back(std::move(*read));
  }
  std::size_t expected_reachable = 0;
  for (const lab::LabNode& node : lab.nodes) {
    expected_reachable += node.expect.reachable ? 1 : 0;
  }
  std::printf(
      "nodes: %zu (world %d, seed %llu, and %d refusing loopback ports); reachable by the description: %zu "
      "(%.1f %% dead at the TCP level)\n",
      nodes.size(), world_nodes, static_cast<unsigned long long>(seed), synthetic, expected_reachable,
      100.0 * static_cast<double>(nodes.size() - expected_reachable) / static_cast<double>(nodes.size()));

  tester::TestOptions opts;
  opts.hold_s = tester::Seconds(hold);
  if (batch_size > 0) {
    opts.batch_size = batch_size;
  }
  if (engines > 0) {
    // test_all runs max(1, concurrency / batch) + 1 engines at once.
    opts.concurrency = (engines - 1) * opts.batch_size;
  }
  std::printf("batches of %d, concurrency %d: at most %d engines at once\n", opts.batch_size, opts.concurrency,
              std::max(1, opts.concurrency / opts.batch_size) + 1);
  ProcessTree sampler(world.pid());
  const double cpu_self_before = cpu_seconds(RUSAGE_SELF);
  const double cpu_children_before = cpu_seconds(RUSAGE_CHILDREN);
  const Steady::time_point started = Steady::now();
  const std::vector<Node> reachable = async::run_blocking(tester::filter_reachable(nodes));
  const double filter_s = seconds_since(started);

  std::map<std::string, double> finished_at;
  const double wall_start = system_clock().wall_seconds();
  const tester::ProgressCb note = [&finished_at](const Result& result) {
    finished_at[result.name] = system_clock().wall_seconds();
  };
  std::map<std::string, double> handed_at;
  const tester::NodeCheck check = [&handed_at, &lab](net::HttpClient& client, std::string proxy, Node node,
                                                     const tester::TestOptions& options, async::Semaphore& slots) {
    return noted_check(handed_at, client, std::move(proxy), std::move(node), options, slots, lab.env);
  };
  const Steady::time_point tested = Steady::now();
  const std::vector<Result> results =
      async::run_blocking(tester::test_all_with(check, engine, reachable, opts, note, lab.env, system_clock()));
  const double test_s = seconds_since(tested);
  const double wall_s = seconds_since(started);
  sampler.stop();
  const double cpu_self = cpu_seconds(RUSAGE_SELF) - cpu_self_before - sampler.own_seconds();
  const double cpu_stand_ins = cpu_seconds(RUSAGE_CHILDREN) - cpu_children_before;
  const double cpu_v2ray = sampler.v2ray_seconds();
  const double cpu_engines = cpu_stand_ins + cpu_v2ray;
  const long peak_kib = status_kib("VmHWM:");
  // A world that ended during the run leaves every later check dead: the
  // differences below are then the world's, not the tester's.
  if (has_ended(world.pid())) {
    const std::string said = world.log();
    const std::size_t tail = said.size() > 600 ? said.size() - 600 : 0;
    std::printf("the lab world ended during the run; the end of its log:\n%s\n", said.substr(tail).c_str());
  }

  // Results against the description.
  std::map<std::string, const Result*> by_name;
  for (const Result& result : results) {
    by_name[result.name] = &result;
  }
  int mismatches = 0;
  const auto differs = [&mismatches](const lab::LabNode& node, const std::string& what) {
    if (++mismatches <= 30) {
      std::printf("  differs: node %d %s %s: %s\n", node.id, node.kind.c_str(), node.fault.c_str(), what.c_str());
    }
  };
  std::map<std::string, int> tally;
  for (const auto& [name, node] : described) {
    const auto found = by_name.find(name);
    if (!node->expect.reachable) {
      if (found != by_name.end()) {
        differs(*node, "unreachable, yet tested");
      }
      continue;
    }
    if (found == by_name.end()) {
      differs(*node, "reachable, yet not tested");
      continue;
    }
    const Result& r = *found->second;
    const lab::NodeExpectation& e = node->expect;
    ++tally[node->fault + (r.alive ? " alive" : " dead")];
    if (e.refused) {
      if (r.error != tester::BAD_CONFIG) {
        differs(*node, "refused, yet «" + r.error + "»");
      }
      continue;
    }
    if (r.alive != e.alive) {
      differs(*node, std::string("alive ") + (r.alive ? "true" : "false") + " «" + r.error + "»");
    }
    if (r.exit_ip != e.exit_ip.value_or("") || r.country != e.country.value_or("")) {
      differs(*node, "exit " + r.exit_ip + " " + r.country);
    }
    if (r.ports_ok != e.ports_ok || r.udp_ok != e.udp_ok || r.local_ok != e.local_ok) {
      const auto tri = [](const std::optional<bool>& v) { return v ? (*v ? "yes" : "no") : "-"; };
      differs(*node, std::string("ports ") + tri(r.ports_ok) + " udp " + tri(r.udp_ok) + " local " + tri(r.local_ok));
    }
    if (e.cut_after_s && r.error != tester::hold_text(opts.hold_s)) {
      differs(*node, "cut, yet «" + r.error + "»");
    }
  }

  // The bound: the tested nodes in test_all's own order and parts.
  const auto batch = static_cast<std::size_t>(opts.batch_size);
  std::vector<std::vector<lab::LabNode const*>> part_nodes;
  std::vector<std::vector<Least>> parts;
  for (std::size_t i = 0; i < reachable.size(); ++i) {
    if (i % batch == 0) {
      parts.emplace_back();
      part_nodes.emplace_back();
    }
    const auto node = described.find(reachable[i].name);
    const Result* result = by_name.count(reachable[i].name) != 0 ? by_name[reachable[i].name] : nullptr;
    part_nodes.back().push_back(node != described.end() ? node->second : nullptr);
    if (node == described.end() || result == nullptr || node->second->expect.refused) {
      continue;  // refused at the engine's check: no time of its own
    }
    const lab::NodeExpectation& e = node->second->expect;
    Least least;
    const bool passed_first = e.alive || e.cut_after_s.has_value();
    if (passed_first) {
      least.held = opts.hold_s.count() > 0;
      // The lab's blocks are blackholes that close a connection at once; a
      // blocked datagram is only dropped, so its wait runs out.
      if (e.udp_ok == std::optional<bool>(false)) {
        least.active = opts.request_timeout.count();
      }
    } else if (result->error == "TimeoutError") {
      least.active = opts.attempts * opts.request_timeout.count();
    }
    parts.back().push_back(least);
  }
  const std::size_t processes = static_cast<std::size_t>(std::max(1, opts.concurrency / opts.batch_size) + 1);
  const Replay bound = replay(parts, processes, static_cast<std::size_t>(opts.concurrency), hold);

  std::printf("pre-filter: %.2f s, %zu of %zu reachable\n", filter_s, reachable.size(), nodes.size());
  std::printf("test_all: %.2f s for %zu nodes in %zu batches\n", test_s, results.size(), parts.size());
  // A pre-filter that ran into its limit had a node whose test only the
  // limit could end (here: the sandbox's resolver leaves some lookups of
  // .invalid names unanswered); the design waits that out.
  const double filter_least = filter_s >= 3.0 ? 3.0 : 0.0;
  std::printf("least the design allows: test_all %.2f s, pre-filter %.2f s\n", bound.end, filter_least);
  std::printf("ratio: test_all %.3f; whole run %.3f (wall %.2f s)\n", test_s / bound.end,
              wall_s / (bound.end + filter_least), wall_s);
  std::printf("batches (engine up / real end / least end, seconds from test_all's start):");
  for (std::size_t p = 0; p < parts.size(); ++p) {
    double end = 0;
    double up = 1e9;
    for (std::size_t i = p * batch; i < std::min(reachable.size(), (p + 1) * batch); ++i) {
      end = std::max(end, finished_at[reachable[i].name] - wall_start);
      const auto handed = handed_at.find(reachable[i].name);
      if (handed != handed_at.end()) {
        up = std::min(up, handed->second - wall_start);
      }
    }
    std::printf(" %.2f/%.1f/%.1f", up, end, bound.batch_end[p]);
  }
  std::printf("\n");
  const double per_thousand = 1000.0 / static_cast<double>(nodes.size());
  std::printf(
      "cpu: ours %.2f s (%.2f s per 1,000 nodes), engines %.2f s (%.2f s per 1,000 nodes: stand-ins and "
      "their checks %.2f s, their v2ray %.2f s; sampling %.2f s not counted)\n",
      cpu_self, cpu_self * per_thousand, cpu_engines, cpu_engines * per_thousand, cpu_stand_ins, cpu_v2ray,
      sampler.own_seconds());
  std::printf("peak memory of this process: %.1f MiB (VmHWM %ld KiB)\n", peak_kib / 1024.0, peak_kib);
  const TreeMemory& tree = sampler.peak();
  std::printf(
      "peak memory of this process, its engines and their v2ray together: Pss %.1f MiB (ours %.1f, stand-ins "
      "and checks %.1f, v2ray %.1f; %d processes), Rss summed %.1f MiB at most\n",
      tree.pss / 1024.0, tree.ours_pss / 1024.0, tree.engines_pss / 1024.0, tree.v2ray_pss / 1024.0,
      tree.processes, sampler.peak_rss() / 1024.0);
  std::printf("outcomes:");
  for (const auto& [what, count] : tally) {
    std::printf(" %s %d;", what.c_str(), count);
  }
  std::printf("\nresults that differ from the description: %d\n", mismatches);
  return 0;
}
