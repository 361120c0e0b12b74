// Supervision against the lab (stand-in engine over a lab world's real
// v2ray node servers), three measurements (docs/performance.md,
// "Supervision"):
//
//   verified   connect_verified from its call to its return, with good
//              cached results (the marks present, nothing re-tested), each
//              run after a disconnect; split into the engine's start (until
//              its port accepts), the two probes and the gap between them
//              (STABLE_GAP), against the floor of that gap.
//   failover   connected through a pool, a HealthWatch with its default
//              options watching; every node of the pool killed through the
//              world's control channel at t0, at a random point of the
//              interval; until traffic flows again through the port (a GET
//              of the connectivity check every 200 ms) and until the
//              "recovered" event; against two failed checks plus one
//              verified connect.
//   idle       the real command `brisvane-lab --world FILE watch
//              --browser-only` (port 12080, default settings) watching a
//              healthy pool: its CPU time and the context switches of each
//              of its threads over --idle-seconds, read from /proc.
//
//   build/bin/supervision_measure --parts verified,failover --runs 7 --failover-runs 3
//   build/bin/supervision_measure --parts idle --idle-seconds 600
//   options: --nodes N (40, each part's world) --seed N (1: the world's mix and the kill's phases)
//            --sample-ms N (1000: how often the idle part reads /proc)
//            --port-wait S (600: how long the idle part waits for port 12080 to be free)
//            --sleepers N (0: sleeping processes beside the idle part, for a machine with more processes)
//
// The in-process parts use a free port of their own; the idle part needs
// 12080, the command's port, and a world of its own, so the two can run
// side by side (the idle part's process is another one, and the figures
// read are its own).

#include "supervision_lab.h"

#include "core/files.h"
#include "core/state.h"
#include "supervision/health_watch.h"
#include "support/run_program.h"
#include "support/wait.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace brisvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

const Steady::time_point EPOCH = Steady::now();

// Seconds since the program started: one time line for every log below.
double now_s() {
  return std::chrono::duration<double>(Steady::now() - EPOCH).count();
}

void sleep_until_s(double at) {
  const double left = at - now_s();
  if (left > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(left));
  }
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return NAN;
  }
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  std::string five;
  std::string fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void progress(const std::string& text) {
  std::fprintf(stderr, "[%7.1f s] %s\n", now_s(), text.c_str());
}

// ---------------------------------------------------------------------------
// What supervision does, timed: the connection's starts and the probes, each
// with its start and end on the program's time line.

struct Span {
  std::string what;  // "start", "stop", "alive", "exit", ...
  double begin = 0;
  double end = 0;
  bool ok = true;
};

class SpanLog {
 public:
  void add(Span span) {
    const std::scoped_lock lock(mutex_);
    spans_.push_back(std::move(span));
  }
  [[nodiscard]] std::vector<Span> between(double from, double to, std::string_view what) const {
    const std::scoped_lock lock(mutex_);
    std::vector<Span> found;
    for (const Span& span : spans_) {
      if (span.begin >= from && span.begin <= to && span.what == what) {
        found.push_back(span);
      }
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Span> spans_;
};

class TimedConnection final : public connector::Connection {
 public:
  TimedConnection(connector::Connection& real, SpanLog& log) : real_(real), log_(log) {}
  Json start(std::span<const Node> nodes, const connector::StartOptions& options) override {
    return timed("start", [&] { return real_.start(nodes, options); });
  }
  Json start_blocking(std::uint16_t port, std::string_view mode, connector::SystemProxyUse use) override {
    return timed("start_blocking", [&] { return real_.start_blocking(port, mode, use); });
  }
  connector::Stopped stop() override {
    return timed("stop", [&] { return real_.stop(); });
  }
  [[nodiscard]] Json status() const override { return real_.status(); }

 private:
  template <typename Body>
  std::invoke_result_t<Body> timed(const char* what, Body body) {
    const double begin = now_s();
    try {
      auto result = body();
      log_.add({what, begin, now_s(), true});
      return result;
    } catch (...) {
      log_.add({what, begin, now_s(), false});
      throw;
    }
  }

  connector::Connection& real_;
  SpanLog& log_;
};

class TimedProbe final : public supervision::Probe {
 public:
  TimedProbe(const Environment& env, SpanLog& log) : real_(env), log_(log) {}
  bool proxy_alive(std::uint16_t port, supervision::Seconds timeout, const std::stop_token& stop) override {
    const double begin = now_s();
    const bool alive = real_.proxy_alive(port, timeout, stop);
    log_.add({"alive", begin, now_s(), alive});
    return alive;
  }
  std::string exit_ip(std::uint16_t port, supervision::Seconds timeout, const std::stop_token& stop) override {
    const double begin = now_s();
    std::string ip = real_.exit_ip(port, timeout, stop);
    log_.add({"exit", begin, now_s(), !ip.empty()});
    return ip;
  }

 private:
  supervision::HttpProbe real_;
  SpanLog& log_;
};

// The lab's supervision fixture with a Watchdog over the timed parts.
struct Bench {
  explicit Bench(const lab::LabWorld& world)
      : lab(world),
        connection(lab.connector(), spans),
        probe(lab.env(), spans),
        watchdog(lab.nodes(), connection, probe, system_clock(), lab.changes()) {}

  void disconnect() {
    (void)lab.connector().stop();
    if (!testing::wait_until([&] { return lab::engines_of(lab.data()).empty(); }, 15s)) {
      progress("the stopped engine is still running");
    }
  }

  lab::SupervisionLab lab;
  SpanLog spans;
  TimedConnection connection;
  TimedProbe probe;
  supervision::Watchdog watchdog;
};

std::vector<const lab::LabNode*> working_nodes(const lab::LabDescription& lab) {
  return lab.with_fault("none");
}

// ---------------------------------------------------------------------------
// Verified connect.

struct VerifiedRun {
  double total = 0;
  double start = 0;   // the connector's start: the engine spawned until its port accepts
  double probe1 = 0;  // the first connectivity check through the port
  double gap = 0;     // from the first probe's end to the second's start (STABLE_GAP and the sleep's lateness)
  double probe2 = 0;
  double rest = 0;  // everything else: the cache read, ranking, the pool, the record
  std::size_t pool = 0;
  int starts = 0;
  int events = 0;
};

struct VerifiedFigures {
  std::vector<VerifiedRun> runs;
  double median_total = NAN;
};

VerifiedFigures measure_verified(Bench& bench, int runs) {
  VerifiedFigures figures;
  for (int run = 1; run <= runs; ++run) {
    bench.disconnect();
    std::atomic<int> events{0};
    supervision::ConnectRequest request = bench.lab.request(supervision::DEFAULT_TOP);
    request.on_event = [&events](const std::string&, const std::string&) { ++events; };
    const double begin = now_s();
    const Json record = bench.watchdog.connect_verified(request);
    const double end = now_s();

    VerifiedRun figure;
    figure.total = end - begin;
    figure.pool = record.value("nodes", Json::array()).size();
    figure.events = events;
    const std::vector<Span> starts = bench.spans.between(begin, end, "start");
    const std::vector<Span> probes = bench.spans.between(begin, end, "alive");
    figure.starts = static_cast<int>(starts.size());
    for (const Span& start : starts) {
      figure.start += start.end - start.begin;
    }
    if (probes.size() >= 2) {
      figure.probe1 = probes[probes.size() - 2].end - probes[probes.size() - 2].begin;
      figure.gap = probes.back().begin - probes[probes.size() - 2].end;
      figure.probe2 = probes.back().end - probes.back().begin;
    }
    figure.rest = figure.total - figure.start - figure.probe1 - figure.gap - figure.probe2;
    figures.runs.push_back(figure);
    char line[160];
    std::snprintf(line, sizeof line, "verified connect %d/%d: %.3f s (start %.3f s), pool %zu", run, runs,
                  figure.total, figure.start, figure.pool);
    progress(line);
  }
  bench.disconnect();
  std::vector<double> totals;
  for (const VerifiedRun& run : figures.runs) {
    totals.push_back(run.total);
  }
  figures.median_total = median(totals);
  return figures;
}

void print_verified(const VerifiedFigures& figures) {
  const double floor = supervision::STABLE_GAP.count();
  std::printf("\n== Verified connect: pool of %zu, good cached results, each run after a disconnect\n",
              supervision::DEFAULT_TOP);
  std::printf("floor: the gap between the two probes, STABLE_GAP = %.1f s; target <= 1.5 x floor = %.1f s\n\n",
              floor, 1.5 * floor);
  std::printf("| run | total s | engine start s | probe 1 s | gap s | probe 2 s | rest s | pool | starts | events |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  std::vector<double> start;
  std::vector<double> probe1;
  std::vector<double> gap;
  std::vector<double> probe2;
  std::vector<double> rest;
  int run_number = 0;
  for (const VerifiedRun& run : figures.runs) {
    std::printf("| %d | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %zu | %d | %d |\n", ++run_number, run.total,
                run.start, run.probe1, run.gap, run.probe2, run.rest, run.pool, run.starts, run.events);
    start.push_back(run.start);
    probe1.push_back(run.probe1);
    gap.push_back(run.gap);
    probe2.push_back(run.probe2);
    rest.push_back(run.rest);
  }
  std::printf("| median | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | | | |\n", figures.median_total, median(start),
              median(probe1), median(gap), median(probe2), median(rest));
  std::printf("\nmedian %.3f s = %.3f x the floor (target <= 1.5): %s; over the floor %.3f s\n",
              figures.median_total, figures.median_total / floor,
              figures.median_total <= 1.5 * floor ? "met" : "NOT met", figures.median_total - floor);
}

// ---------------------------------------------------------------------------
// Failover.

struct FailoverRun {
  double phase = 0;            // the kill, seconds after the last passed check ended
  double kill_calls = 0;       // how long the control channel's kills took
  double first_failed = NAN;   // the first failed poll after t0
  double flowing = NAN;        // the first passed poll after it (its answer)
  double recovered = NAN;      // the "recovered" event
  double second_failed_check_end = NAN;
  double recovery_start = NAN;  // the connector's start of the new pool begins
  double engine_up = NAN;       // ... and its port accepts
  std::vector<double> failed_checks;  // durations: probe, RECHECK_PAUSE, probe
  std::vector<double> failed_probes;  // durations of their probes
  std::size_t pool_before = 0;
  std::size_t pool_after = 0;
  bool disjoint = true;
  std::vector<std::string> kinds;
};

struct FailoverFigures {
  std::vector<FailoverRun> runs;
};

// A GET of the connectivity check through the port every 200 ms; what it
// saw, on the program's time line.
class Poller {
 public:
  Poller(std::uint16_t port, std::string url)
      : thread_([this, port, url = std::move(url)](const std::stop_token& stop) {
          double next = now_s();
          while (!stop.stop_requested()) {
            const double begin = now_s();
            const bool ok = lab::status_through(port, url, 2.0) == 204;
            const std::scoped_lock lock(mutex_);
            polls_.push_back({"poll", begin, now_s(), ok});
            next += 0.2;
            sleep_until_s(std::max(next, now_s()));
            next = std::max(next, now_s());
          }
        }) {}
  void stop() {
    thread_.request_stop();
    thread_.join();
  }
  [[nodiscard]] std::vector<Span> polls() const {
    const std::scoped_lock lock(mutex_);
    return polls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Span> polls_;
  std::jthread thread_;
};

FailoverFigures measure_failover(Bench& bench, const lab::LabWorld& world, int runs, std::uint64_t seed) {
  FailoverFigures figures;
  const double interval = supervision::WATCH_INTERVAL.count();
  std::mt19937_64 random(seed);
  const std::vector<const lab::LabNode*> working = working_nodes(world.description());
  for (int run = 0; run < runs; ++run) {
    for (const lab::LabNode* node : working) {
      (void)world.revive_node(node->id);
    }
    FailoverRun figure;
    (void)bench.watchdog.connect_verified(bench.lab.request(supervision::DEFAULT_TOP));
    const std::vector<const lab::LabNode*> before = bench.lab.pool_nodes();
    figure.pool_before = before.size();

    std::mutex events_mutex;
    std::vector<std::pair<std::string, double>> events;
    supervision::WatchOptions options;  // the defaults: 20 s, two failed checks, pools of 5, kill switch on
    options.on_event = [&](const std::string& kind, const std::string&) {
      const std::scoped_lock lock(events_mutex);
      events.emplace_back(kind, now_s());
    };
    // Polls from before the watch starts, so that the kill's moment is free.
    Poller poller(bench.lab.port(), bench.lab.env().health_url);
    supervision::HealthWatch watch(bench.watchdog, options);
    const double watch_start = now_s();
    watch.start();
    // Phases spread over the interval, one stratum a run, random within it;
    // counted from the first check (one interval after the start).
    std::uniform_real_distribution<double> within(0.0, 1.0);
    const double phase = (run + within(random)) / runs * interval;
    sleep_until_s(watch_start + interval + phase);
    const double t0 = now_s();
    for (const lab::LabNode* node : before) {
      (void)world.kill_node(node->id);
    }
    figure.kill_calls = now_s() - t0;
    double last_check_end = watch_start;
    for (const Span& probe : bench.spans.between(watch_start, t0, "alive")) {
      if (probe.ok && probe.end < t0) {
        last_check_end = probe.end;
      }
    }
    figure.phase = t0 - last_check_end;
    progress("failover " + std::to_string(run + 1) + "/" + std::to_string(runs) + ": pool of " +
             std::to_string(before.size()) + " killed " + std::to_string(figure.phase) + " s after a check");

    const auto ended = [&] {
      const std::scoped_lock lock(events_mutex);
      return !events.empty();
    };
    (void)testing::wait_until(ended, std::chrono::seconds(static_cast<int>(3 * interval + 90)));
    std::this_thread::sleep_for(1s);
    poller.stop();
    watch.stop();
    {
      const std::scoped_lock lock(events_mutex);
      for (const auto& [kind, at] : events) {
        figure.kinds.push_back(kind);
        if (kind == "recovered" && std::isnan(figure.recovered)) {
          figure.recovered = at - t0;
        }
      }
    }
    for (const Span& poll : poller.polls()) {
      if (poll.begin < t0) {
        continue;
      }
      if (!poll.ok && std::isnan(figure.first_failed)) {
        figure.first_failed = poll.end - t0;
      } else if (poll.ok && !std::isnan(figure.first_failed) && std::isnan(figure.flowing)) {
        figure.flowing = poll.end - t0;
      }
    }
    // The watch's probes after t0: failed checks in pairs (probe, pause,
    // probe) until the recovery's start; then the recovery's two probes.
    const std::vector<Span> starts = bench.spans.between(t0, now_s(), "start");
    if (!starts.empty()) {
      figure.recovery_start = starts.front().begin - t0;
      figure.engine_up = starts.front().end - t0;
    }
    std::vector<Span> failed;
    for (const Span& probe : bench.spans.between(t0, now_s(), "alive")) {
      if (!probe.ok && (starts.empty() || probe.begin < starts.front().begin)) {
        failed.push_back(probe);
      }
    }
    for (const Span& probe : failed) {
      figure.failed_probes.push_back(probe.end - probe.begin);
    }
    for (std::size_t i = 0; i + 1 < failed.size(); i += 2) {
      figure.failed_checks.push_back(failed[i + 1].end - failed[i].begin);
      figure.second_failed_check_end = failed[i + 1].end - t0;
    }
    const std::vector<const lab::LabNode*> after = bench.lab.pool_nodes();
    figure.pool_after = after.size();
    for (const lab::LabNode* node : after) {
      figure.disjoint = figure.disjoint && std::find(before.begin(), before.end(), node) == before.end();
    }
    figures.runs.push_back(figure);
    char line[200];
    std::snprintf(line, sizeof line, "failover %d/%d: traffic again after %.2f s, recovered after %.2f s", run + 1,
                  runs, figure.flowing, figure.recovered);
    progress(line);
    bench.disconnect();
  }
  for (const lab::LabNode* node : working) {
    (void)world.revive_node(node->id);
  }
  return figures;
}

void print_failover(const FailoverFigures& figures, std::optional<double> verified_median) {
  const double interval = supervision::WATCH_INTERVAL.count();
  std::vector<double> checks;
  std::vector<double> probes;
  std::vector<double> recoveries;  // the recovery's own start and probes: start until the event
  for (const FailoverRun& run : figures.runs) {
    checks.insert(checks.end(), run.failed_checks.begin(), run.failed_checks.end());
    probes.insert(probes.end(), run.failed_probes.begin(), run.failed_probes.end());
    if (!std::isnan(run.recovery_start) && !std::isnan(run.recovered)) {
      recoveries.push_back(run.recovered - run.recovery_start);
    }
  }
  const double check = median(checks);
  const double verified = verified_median.value_or(median(recoveries));
  const double bound = 2 * (interval + check) + verified;
  const double rough = 2 * interval + verified;

  std::printf("\n== Failover: HealthWatch with its default options (interval %.0f s, %d failed checks, pools of %zu)\n",
              interval, supervision::WatchOptions{}.failures_before_action, supervision::WatchOptions{}.top);
  std::printf("a failed check (probe, RECHECK_PAUSE %.0f s, probe), median of %zu: %.3f s; its probes: median "
              "%.3f s, max %.3f s (%zu)\n",
              supervision::RECHECK_PAUSE.count(), checks.size(), check, median(probes),
              probes.empty() ? NAN : *std::max_element(probes.begin(), probes.end()), probes.size());
  std::printf("one verified connect: %.3f s (%s)\n", verified,
              verified_median ? "the verified-connect median above" : "the recoveries' own start until the event");
  std::printf("bound = interval + check + interval + check + verified connect = %.3f s (the rough reading, "
              "2 x interval + verified connect: %.3f s); target <= 1.2 x bound = %.3f s\n\n",
              bound, rough, 1.2 * bound);
  std::printf("| run | kill after a check s | first failed poll s | 2nd failed check ends s | recovery start s | "
              "engine up s | traffic again s | recovered s | pools | events |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  std::vector<double> flowing;
  std::vector<double> recovered;
  int number = 0;
  for (const FailoverRun& run : figures.runs) {
    std::string kinds;
    for (const std::string& kind : run.kinds) {
      kinds += (kinds.empty() ? "" : " ") + kind;
    }
    std::printf("| %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %zu -> %zu%s | %s |\n", ++number, run.phase,
                run.first_failed, run.second_failed_check_end, run.recovery_start, run.engine_up, run.flowing,
                run.recovered, run.pool_before, run.pool_after, run.disjoint ? "" : " (overlap!)", kinds.c_str());
    flowing.push_back(run.flowing);
    recovered.push_back(run.recovered);
  }
  const auto summary = [&](const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) {
      return;
    }
    const double med = median(values);
    std::printf("%s: min %.2f, median %.2f, max %.2f s; median / bound %.3f, max / bound %.3f (target <= 1.2: %s); "
                "max / rough %.3f\n",
                what, values.front(), med, values.back(), med / bound, values.back() / bound,
                values.back() <= 1.2 * bound ? "met" : "NOT met", values.back() / rough);
  };
  std::printf("\n");
  summary("traffic flows again", flowing);
  summary("recovered event    ", recovered);
}

// ---------------------------------------------------------------------------
// Idle cost of a watched connection.

struct ThreadCounters {
  std::string comm;
  long voluntary = 0;
  long involuntary = 0;
  unsigned long long ticks = 0;    // utime + stime
  unsigned long long run_ns = 0;   // schedstat: time on a CPU
  long syscall = -1;               // what it waits in (x86-64 numbers), -1 running or unknown
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// utime + stime of a /proc/.../stat file.
unsigned long long stat_ticks(const std::string& text) {
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) {
    fields.push_back(field);
  }
  // From the state (field 3) on: utime is field 14, stime 15.
  return fields.size() > 12 ? std::stoull(fields[11]) + std::stoull(fields[12]) : 0;
}

std::map<long, ThreadCounters> read_threads(pid_t pid) {
  std::map<long, ThreadCounters> threads;
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    long tid = 0;
    try {
      tid = std::stol(task.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    ThreadCounters counters;
    counters.comm = read_text(task.path() / "comm");
    if (!counters.comm.empty() && counters.comm.back() == '\n') {
      counters.comm.pop_back();
    }
    std::istringstream status(read_text(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        counters.voluntary = std::stol(line.substr(24));
      } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
        counters.involuntary = std::stol(line.substr(27));
      }
    }
    counters.ticks = stat_ticks(read_text(task.path() / "stat"));
    std::istringstream schedstat(read_text(task.path() / "schedstat"));
    schedstat >> counters.run_ns;
    std::istringstream syscall(read_text(task.path() / "syscall"));
    std::string first;
    if (syscall >> first && first != "running") {
      try {
        counters.syscall = std::stol(first);
      } catch (const std::exception&) {
      }
    }
    threads[tid] = counters;
  }
  return threads;
}

std::string syscall_name(long number) {
  static const std::map<long, std::string> names = {
      {0, "read"},           {7, "poll"},         {23, "select"},       {35, "nanosleep"},
      {61, "wait4"},         {128, "rt_sigtimedwait"}, {202, "futex"},   {230, "clock_nanosleep"},
      {232, "epoll_wait"},   {247, "waitid"},     {270, "pselect6"},    {271, "ppoll"},
      {281, "epoll_pwait"},  {441, "epoll_pwait2"}, {-1, "(running)"}};
  const auto it = names.find(number);
  return it != names.end() ? it->second : "syscall " + std::to_string(number);
}

// The process and its children (the engine and its v2ray), CPU ticks together.
unsigned long long tree_ticks(pid_t pid) {
  unsigned long long ticks = stat_ticks(read_text("/proc/" + std::to_string(pid) + "/stat"));
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(read_text(task.path() / "children"));
    for (long child = 0; children >> child;) {
      ticks += tree_ticks(static_cast<pid_t>(child));
    }
  }
  return ticks;
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

struct ThreadFigure {
  long tid = 0;
  std::string comm;
  long voluntary = 0;
  long involuntary = 0;
  double cpu_ms = 0;  // schedstat
  std::vector<double> wakes;  // sample times (s from the window's start) at which its switches grew
  std::string waits_in;
  bool gone = false;  // ended within the window
  bool born = false;  // started within the window
};

struct IdleFigures {
  double seconds = 0;
  double cpu_s = 0;        // utime + stime of the process
  double cpu_run_s = 0;    // schedstat, summed over the threads seen
  double engine_cpu_s = 0;  // the engine and its v2ray
  int checks = 0;           // checks inside the window (the health watch's 20 s ticks seen)
  int threads_seen = 0;
  int processes = 0;  // on the machine, as the window began
  std::vector<ThreadFigure> threads;
  std::string connected;  // what the command said on connecting
  std::string ended;      // and on Ctrl-C
};

// Sleeping processes beside the watch for as long as it lives: a machine
// with more processes (a desktop) than this one.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::pause();
        ::_exit(0);
      }
      if (pid > 0) {
        pids_.push_back(pid);
      }
    }
  }
  ~Sleepers() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  std::vector<pid_t> pids_;
};

int process_count() {
  int count = 0;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    count += !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return count;
}

std::optional<IdleFigures> measure_idle(int nodes, std::uint64_t seed, double seconds, int sample_ms,
                                        double port_wait_s, int sleepers) {
  constexpr std::uint16_t PORT = connector::DEFAULT_PORT;
  lab::LabWorldOptions world_options;
  world_options.nodes = nodes;
  world_options.seed = seed;
  lab::LabWorld world(world_options);
  const lab::LabDescription& lab = world.description();
  testing::TempDir home;
  const paths::DataDir data = paths::DataDir::at(home.path());
  const std::vector<std::string> world_args = {"--world", world.description_file().string()};
  const testing::ProgramOptions program_options{.environment = {{"BRISVANE_HOME", home.path().string()}},
                                                .input = std::nullopt};
  std::vector<std::string> setup_args = world_args;
  setup_args.emplace_back("setup");
  const testing::ProgramRun setup =
      testing::run_program(testing::build_program("brisvane-lab"), setup_args, program_options);
  if (setup.exit_code != 0) {
    std::fprintf(stderr, "brisvane-lab setup failed: %s\n", setup.err.c_str());
    return std::nullopt;
  }
  // The cache a scan of the world leaves: its working nodes, fastest first.
  std::vector<Result> results;
  double latency = 100;
  for (const lab::LabNode* node : working_nodes(lab)) {
    results.push_back(lab::lab_result(*node, latency += 10));
  }
  state::save_results(results, data.cache_file, system_clock());

  // The port is the command's; another program's tests may hold it a while.
  const double waited_from = now_s();
  while (port_accepts(PORT)) {
    if (now_s() - waited_from > port_wait_s) {
      std::fprintf(stderr, "port %u stays taken; the idle part needs it\n", PORT);
      return std::nullopt;
    }
    std::this_thread::sleep_for(1s);
  }

  const fs::path output_file = home.path() / "watch.out";
  lab::ChildOptions child_options;
  child_options.argv = {testing::build_program("brisvane-lab").string(), world_args[0], world_args[1], "watch",
                        "--browser-only"};
  child_options.output = lab::Output::File;
  child_options.output_file = output_file;
  child_options.environment = {{"BRISVANE_HOME", home.path().string()}};
  child_options.own_group = true;
  lab::ChildProcess watch(child_options);
  const auto output = [&] { return files::read_file(output_file).value_or(""); };
  if (!testing::wait_until([&] { return output().find("Слежу за подключением") != std::string::npos; }, 120s)) {
    std::fprintf(stderr, "the watch did not start:\n%s\n", output().c_str());
    return std::nullopt;
  }
  IdleFigures figures;
  figures.connected = output();
  const Sleepers beside(sleepers);
  figures.processes = process_count();
  const Json session = state::load_session(data.state_file);
  const auto engine = static_cast<pid_t>(session.value("pid", 0));
  const pid_t pid = watch.pid();
  progress("idle: brisvane-lab " + std::to_string(pid) + " watching through engine " + std::to_string(engine) +
           " for " + std::to_string(seconds) + " s");

  const auto begin_threads = read_threads(pid);
  const unsigned long long begin_ticks = stat_ticks(read_text("/proc/" + std::to_string(pid) + "/stat"));
  const unsigned long long begin_engine = engine > 0 ? tree_ticks(engine) : 0;
  const double begin = now_s();
  std::map<long, ThreadCounters> first = begin_threads;
  std::map<long, ThreadCounters> last = begin_threads;
  std::map<long, std::vector<double>> wakes;
  std::map<long, double> gone_at;
  for (double at = begin + sample_ms / 1000.0; at <= begin + seconds; at += sample_ms / 1000.0) {
    sleep_until_s(at);
    const auto now = read_threads(pid);
    for (const auto& [tid, counters] : now) {
      if (!first.contains(tid)) {
        first[tid] = ThreadCounters{counters.comm, 0, 0, 0, 0, counters.syscall};
        last[tid] = first[tid];
      }
      const ThreadCounters& before = last[tid];
      if (counters.voluntary + counters.involuntary > before.voluntary + before.involuntary) {
        wakes[tid].push_back(at - begin);
      }
      last[tid] = counters;
    }
    for (const auto& [tid, counters] : last) {
      if (!now.contains(tid) && !gone_at.contains(tid)) {
        gone_at[tid] = at - begin;
      }
    }
  }
  figures.seconds = now_s() - begin;
  const auto end_threads = read_threads(pid);
  const unsigned long long end_ticks = stat_ticks(read_text("/proc/" + std::to_string(pid) + "/stat"));
  const unsigned long long end_engine = engine > 0 ? tree_ticks(engine) : 0;
  const auto hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  figures.cpu_s = static_cast<double>(end_ticks - begin_ticks) / hz;
  figures.engine_cpu_s = static_cast<double>(end_engine - begin_engine) / hz;
  figures.threads_seen = static_cast<int>(first.size());
  for (const auto& [tid, start] : first) {
    const ThreadCounters& end = end_threads.contains(tid) ? end_threads.at(tid) : last.at(tid);
    ThreadFigure figure;
    figure.tid = tid;
    figure.comm = start.comm;
    figure.voluntary = end.voluntary - start.voluntary;
    figure.involuntary = end.involuntary - start.involuntary;
    figure.cpu_ms = static_cast<double>(end.run_ns - start.run_ns) / 1e6;
    figure.wakes = wakes[tid];
    figure.waits_in = syscall_name(end.syscall);
    figure.gone = !end_threads.contains(tid);
    figure.born = !begin_threads.contains(tid);
    figures.cpu_run_s += figure.cpu_ms / 1000.0;
    figures.threads.push_back(figure);
  }
  // The checks: the thread whose wakes come an interval apart is the health
  // watch, and its wakes are the checks (a wake in the next sample as well,
  // a check that straddled two samples, is the same check).
  for (const ThreadFigure& thread : figures.threads) {
    std::vector<double> checks;
    for (const double at : thread.wakes) {
      if (checks.empty() || at - checks.back() > 2.5 * sample_ms / 1000.0) {
        checks.push_back(at);
      }
    }
    std::vector<double> gaps;
    for (std::size_t i = 1; i < checks.size(); ++i) {
      gaps.push_back(checks[i] - checks[i - 1]);
    }
    if (!gaps.empty() && std::abs(median(gaps) - supervision::WATCH_INTERVAL.count()) < 2.0) {
      figures.checks = std::max(figures.checks, static_cast<int>(checks.size()));
    }
  }

  // Ctrl-C as a terminal sends it: the command disconnects and ends.
  ::kill(-pid, SIGINT);
  (void)watch.wait(30s);
  figures.ended = output().substr(figures.connected.size());
  return figures;
}

void print_idle(const IdleFigures& figures) {
  std::printf("\n== Idle cost of a watched connection: brisvane-lab watch --browser-only, default settings\n");
  std::printf("window %.1f s after \"Слежу за подключением\"; checks seen in it: %d (one every %.0f s + the check)\n",
              figures.seconds, figures.checks, supervision::WATCH_INTERVAL.count());
  std::printf("CPU of the process (utime + stime): %.2f s (target < 1 s: %s); schedstat over its threads: %.3f s\n",
              figures.cpu_s, figures.cpu_s < 1.0 ? "met" : "NOT met", figures.cpu_run_s);
  std::printf("for context, the engine and its v2ray (other processes, not counted): %.2f s\n", figures.engine_cpu_s);
  std::printf("CPU per check: %.1f ms; processes on the machine: %d\n", 1000 * figures.cpu_run_s / figures.checks,
              figures.processes);
  std::printf("threads seen: %d\n\n", figures.threads_seen);
  std::printf("| tid | comm | waits in | voluntary | involuntary | per check | CPU ms | samples with a wake | "
              "median gap s | first wakes (s) |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const ThreadFigure& thread : figures.threads) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < thread.wakes.size(); ++i) {
      gaps.push_back(thread.wakes[i] - thread.wakes[i - 1]);
    }
    std::string shown;
    for (std::size_t i = 0; i < thread.wakes.size() && i < 6; ++i) {
      char number[16];
      std::snprintf(number, sizeof number, "%s%.0f", i == 0 ? "" : " ", thread.wakes[i]);
      shown += number;
    }
    if (thread.wakes.size() > 6) {
      shown += " ...";
    }
    const long total = thread.voluntary + thread.involuntary;
    std::printf("| %ld%s%s | %s | %s | %ld | %ld | %.2f | %.1f | %zu | %s | %s |\n", thread.tid,
                thread.born ? " (new)" : "", thread.gone ? " (ended)" : "", thread.comm.c_str(),
                thread.waits_in.c_str(), thread.voluntary, thread.involuntary,
                figures.checks > 0 ? static_cast<double>(total) / figures.checks : NAN, thread.cpu_ms,
                thread.wakes.size(), gaps.empty() ? "-" : std::to_string(median(gaps)).substr(0, 5).c_str(),
                shown.c_str());
  }
  std::printf("\nthe command said:\n%s%s", figures.connected.c_str(), figures.ended.c_str());
}

// ---------------------------------------------------------------------------

bool has_part(const std::string& parts, std::string_view part) {
  std::istringstream in(parts);
  for (std::string item; std::getline(in, item, ',');) {
    if (item == part || item == "all") {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string parts = "verified,failover,idle";
  int runs = 7;
  int failover_runs = 3;
  int nodes = 40;
  std::uint64_t seed = 1;
  double idle_seconds = 600;
  int sample_ms = 1000;
  double port_wait_s = 600;
  int sleepers = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--help") {
      std::printf(
          "supervision_measure [--parts verified,failover,idle] [--runs N (7)] [--failover-runs N (3)]\n"
          "                    [--nodes N (40)] [--seed N (1)] [--idle-seconds S (600)] [--sample-ms N (1000)]\n"
          "                    [--port-wait S (600)] [--sleepers N (0)]\n");
      return 0;
    }
    ++i;
    if (arg == "--parts") {
      parts = value;
    } else if (arg == "--runs") {
      runs = std::max(1, std::stoi(value));
    } else if (arg == "--failover-runs") {
      failover_runs = std::max(1, std::stoi(value));
    } else if (arg == "--nodes") {
      nodes = std::max(11, std::stoi(value));
    } else if (arg == "--seed") {
      seed = std::stoull(value);
    } else if (arg == "--idle-seconds") {
      idle_seconds = std::max(1.0, std::stod(value));
    } else if (arg == "--sample-ms") {
      sample_ms = std::max(10, std::stoi(value));
    } else if (arg == "--port-wait") {
      port_wait_s = std::stod(value);
    } else if (arg == "--sleepers") {
      sleepers = std::max(0, std::stoi(value));
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }

  std::printf("supervision_measure: parts %s, world of %d nodes (seed %llu); load average at start %s; %u cores\n",
              parts.c_str(), nodes, static_cast<unsigned long long>(seed), load_average().c_str(),
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  int status = 0;
  std::optional<double> verified_median;
  if (has_part(parts, "verified") || has_part(parts, "failover")) {
    lab::LabWorldOptions options;
    options.nodes = nodes;
    options.seed = seed;
    const lab::LabWorld world(options);
    Bench bench(world);
    bench.lab.cache(working_nodes(world.description()));
    if (has_part(parts, "verified")) {
      const VerifiedFigures figures = measure_verified(bench, runs);
      verified_median = figures.median_total;
      print_verified(figures);
      std::printf("load average now %s\n", load_average().c_str());
      std::fflush(stdout);
    }
    if (has_part(parts, "failover")) {
      print_failover(measure_failover(bench, world, failover_runs, seed), verified_median);
      std::printf("load average now %s\n", load_average().c_str());
      std::fflush(stdout);
    }
  }
  if (has_part(parts, "idle")) {
    const std::optional<IdleFigures> figures = measure_idle(nodes, seed, idle_seconds, sample_ms, port_wait_s, sleepers);
    if (figures) {
      print_idle(*figures);
    } else {
      status = 1;
    }
    std::printf("load average now %s\n", load_average().c_str());
  }
  return status;
}
