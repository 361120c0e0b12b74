#pragma once
// Fakes of what supervision acts through: the cached results and scans, the
// connection, and the probes of its local port. Each records what was asked
// of it; every member may be called from any thread (the watch and the
// scheduler run on threads of their own).

#include "core/errors.h"
#include "core/json.h"
#include "core/models.h"
#include "engine/connector.h"
#include "supervision/node_source.h"
#include "supervision/probes.h"
#include "supervision/ranker.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace brisvane::testing {

// A live result of country `country` with `latency` ms on `endpoint`
// ("10.0.0.N:443"), its node a vless node that the connector could run.
inline Result live_result(const std::string& endpoint, const std::string& country, double latency = 100.0) {
  Node node;
  node.protocol = "vless";
  const std::size_t colon = endpoint.rfind(':');
  node.server = endpoint.substr(0, colon);
  node.port = std::stoi(endpoint.substr(colon + 1));
  node.name = "node " + endpoint;
  node.outbound = Json::object({{"type", "vless"},
                                {"server", node.server},
                                {"server_port", node.port},
                                {"uuid", "00000000-0000-0000-0000-000000000001"},
                                {"tls", Json::object({{"enabled", true}, {"server_name", "a.example"}})}});
  Result result = Result::for_node(node);
  result.alive = true;
  result.stable = true;
  result.security = "tls";
  result.latency_ms = latency;
  result.country = country;
  result.exit_ip = "203.0.113." + std::to_string(node.port % 250);
  result.ports_ok = true;
  result.udp_ok = true;
  return result;
}

class FakeNodeSource final : public supervision::NodeSource {
 public:
  // What the results cache holds.
  void set_cache(std::vector<Result> results) {
    const std::scoped_lock lock(mutex_);
    cache_ = std::move(results);
  }
  using ScanAnswer = std::function<std::vector<Result>(pipeline::ScanKind, const std::stop_token&)>;

  // The next scans' answers, in turn: results (written to the cache) or a failure.
  void queue_scan(std::function<std::vector<Result>(pipeline::ScanKind)> answer) {
    queue_stoppable_scan(
        [answer = std::move(answer)](pipeline::ScanKind kind, const std::stop_token&) { return answer(kind); });
  }
  // The same for an answer that sees the scan's stop token (one that waits
  // for it, as a long scan would).
  void queue_stoppable_scan(ScanAnswer answer) {
    const std::scoped_lock lock(mutex_);
    scans_.push_back(std::move(answer));
  }
  void set_rechecked(std::size_t count) { rechecked_ = count; }

  std::vector<Result> best(std::size_t top, const pipeline::BestRequest& request) override {
    std::vector<Result> results;
    {
      const std::scoped_lock lock(mutex_);
      ++best_calls_;
      results = request.results ? *request.results : cache_;
    }
    return supervision::best_of(std::move(results), top, request);
  }
  std::size_t recheck_unmarked(const std::vector<Result>& candidates, const std::stop_token&) override {
    const std::scoped_lock lock(mutex_);
    recheck_candidates_.push_back(candidates);
    return rechecked_;
  }
  std::vector<Result> scan(pipeline::ScanKind kind, pipeline::Discovery discover,
                           const std::stop_token& stop) override {
    ScanAnswer answer;
    {
      const std::scoped_lock lock(mutex_);
      scan_kinds_.push_back(kind);
      scan_discovery_.push_back(discover);
      if (scans_.empty()) {
        throw NothingToTest("нечего сканировать");
      }
      answer = std::move(scans_.front());
      scans_.pop_front();
    }
    std::vector<Result> results = answer(kind, stop);
    set_cache(results);
    return results;
  }

  [[nodiscard]] std::vector<pipeline::ScanKind> scan_kinds() const {
    const std::scoped_lock lock(mutex_);
    return scan_kinds_;
  }
  [[nodiscard]] std::vector<pipeline::Discovery> scan_discovery() const {
    const std::scoped_lock lock(mutex_);
    return scan_discovery_;
  }
  [[nodiscard]] std::vector<std::vector<Result>> recheck_candidates() const {
    const std::scoped_lock lock(mutex_);
    return recheck_candidates_;
  }
  [[nodiscard]] int best_calls() const {
    const std::scoped_lock lock(mutex_);
    return best_calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Result> cache_;
  std::deque<ScanAnswer> scans_;
  std::vector<pipeline::ScanKind> scan_kinds_;
  std::vector<pipeline::Discovery> scan_discovery_;
  std::vector<std::vector<Result>> recheck_candidates_;
  std::atomic<std::size_t> rechecked_{0};
  int best_calls_ = 0;
};

// A connection kept in memory: start and start_blocking write a record as
// the connector would (pid counting up), stop deletes it. Each operation
// can be told to throw.
class FakeConnection final : public connector::Connection {
 public:
  struct Start {
    std::vector<std::string> endpoints;  // empty for a block
    connector::StartOptions options;
    bool blocking = false;
  };

  Json start(std::span<const Node> nodes, const connector::StartOptions& options) override {
    const std::scoped_lock lock(mutex_);
    Start start{.endpoints = {}, .options = options, .blocking = false};
    for (const Node& node : nodes) {
      start.endpoints.push_back(node.endpoint());
    }
    starts_.push_back(start);
    if (fail_start_) {
      throw RuntimeError("движок не открыл порт");
    }
    record_ = make_record(start);
    running_ = true;
    return record_;
  }
  Json start_blocking(std::uint16_t port, std::string_view mode, connector::SystemProxyUse system_proxy) override {
    const std::scoped_lock lock(mutex_);
    connector::StartOptions options;
    options.port = port;
    options.mode = std::string(mode);
    options.system_proxy = system_proxy;
    Start start{.endpoints = {}, .options = options, .blocking = true};
    starts_.push_back(start);
    if (fail_block_) {
      throw RuntimeError("порт занят");
    }
    record_ = make_record(start);
    running_ = true;
    return record_;
  }
  connector::Stopped stop() override {
    const std::scoped_lock lock(mutex_);
    ++stops_;
    if (refuse_stop_) {
      throw PermissionError("движок запущен с правами администратора");
    }
    connector::Stopped stopped;
    stopped.connection = !record_.is_null();
    stopped.gave_back_proxy = stopped.connection;
    if (orphaned_proxy_ && record_.is_null()) {
      stopped.released_proxy = orphaned_proxy_;
    }
    record_ = nullptr;
    orphaned_proxy_.reset();
    running_ = false;
    return stopped;
  }
  [[nodiscard]] Json status() const override {
    const std::scoped_lock lock(mutex_);
    ++status_reads_;
    if (status_hook_) {
      status_hook_();
    }
    if (record_.is_null()) {
      return Json::object({{"running", false}, {"orphaned_proxy", orphaned_proxy_ ? Json(*orphaned_proxy_) : Json()}});
    }
    Json status = record_;
    status["running"] = running_;
    status["proxy_url"] = "http://127.0.0.1:" + std::to_string(record_.value("port", 0));
    return status;
  }

  // Scripting.
  void set_engine_dead() {
    const std::scoped_lock lock(mutex_);
    running_ = false;
  }
  void set_orphaned_proxy(std::optional<std::uint16_t> port) {
    const std::scoped_lock lock(mutex_);
    orphaned_proxy_ = port;
  }
  // A record as if started elsewhere (another process, an earlier run).
  void set_record(Json record, bool running = true) {
    const std::scoped_lock lock(mutex_);
    record_ = std::move(record);
    running_ = running;
  }
  void fail_start(bool on) { fail_start_ = on; }
  void fail_block(bool on) { fail_block_ = on; }
  void refuse_stop(bool on) { refuse_stop_ = on; }
  // Run at every status read, under the fake's lock (so it must not call back).
  void on_status(std::function<void()> hook) {
    const std::scoped_lock lock(mutex_);
    status_hook_ = std::move(hook);
  }

  [[nodiscard]] std::vector<Start> starts() const {
    const std::scoped_lock lock(mutex_);
    return starts_;
  }
  [[nodiscard]] int stops() const { return stops_; }
  [[nodiscard]] int status_reads() const { return status_reads_; }
  [[nodiscard]] Json record() const {
    const std::scoped_lock lock(mutex_);
    return record_;
  }

 private:
  Json make_record(const Start& start) {
    Json nodes = Json::array();
    for (const std::string& endpoint : start.endpoints) {
      nodes.push_back(Json::object({{"name", "node " + endpoint}, {"endpoint", endpoint}, {"protocol", "vless"}}));
    }
    Json record = Json::object();
    record["pid"] = ++next_pid_;
    record["port"] = start.options.port;
    record["mode"] = start.options.mode;
    record["started_at"] = 1'800'000'000.0 + next_pid_;
    record["nodes"] = std::move(nodes);
    record["blocking"] = start.blocking;
    record["system_proxy"] = start.options.system_proxy == connector::SystemProxyUse::Set;
    record["previous_proxy"] = nullptr;
    if (start.options.second_hop) {
      record["second_hop"] = true;
    }
    return record;
  }

  mutable std::mutex mutex_;
  Json record_;
  bool running_ = false;
  std::optional<std::uint16_t> orphaned_proxy_;
  std::vector<Start> starts_;
  std::atomic<bool> fail_start_{false};
  std::atomic<bool> fail_block_{false};
  std::atomic<bool> refuse_stop_{false};
  std::atomic<int> stops_{0};
  mutable std::atomic<int> status_reads_{0};
  std::function<void()> status_hook_;
  int next_pid_ = 1000;
};

// Probes answered by a script: each liveness probe takes the next answer
// of the queue (true when it is empty and `alive_by_default`), or asks a
// function of the connection's record when one is set.
class FakeProbe final : public supervision::Probe {
 public:
  void queue_alive(std::initializer_list<bool> answers) {
    const std::scoped_lock lock(mutex_);
    alive_.insert(alive_.end(), answers.begin(), answers.end());
  }
  void set_alive_by_default(bool alive) { alive_by_default_ = alive; }
  // Decides each liveness probe instead of the queue (e.g. from the fake
  // connection's record: alive through some endpoints, dead through others).
  void set_alive_rule(std::function<bool(std::uint16_t port)> rule) {
    const std::scoped_lock lock(mutex_);
    rule_ = std::move(rule);
  }
  void set_exit_ip(std::string ip) {
    const std::scoped_lock lock(mutex_);
    exit_ip_ = std::move(ip);
  }

  bool proxy_alive(std::uint16_t port, supervision::Seconds timeout, const std::stop_token&) override {
    std::function<bool(std::uint16_t)> rule;
    {
      const std::scoped_lock lock(mutex_);
      alive_ports_.push_back(port);
      alive_timeouts_.push_back(timeout);
      rule = rule_;
      if (!rule) {
        if (alive_.empty()) {
          return alive_by_default_;
        }
        const bool answer = alive_.front();
        alive_.pop_front();
        return answer;
      }
    }
    return rule(port);
  }
  std::string exit_ip(std::uint16_t port, supervision::Seconds, const std::stop_token&) override {
    const std::scoped_lock lock(mutex_);
    exit_ports_.push_back(port);
    return exit_ip_;
  }

  [[nodiscard]] std::vector<std::uint16_t> alive_ports() const {
    const std::scoped_lock lock(mutex_);
    return alive_ports_;
  }
  [[nodiscard]] std::vector<supervision::Seconds> alive_timeouts() const {
    const std::scoped_lock lock(mutex_);
    return alive_timeouts_;
  }
  [[nodiscard]] std::size_t alive_probes() const { return alive_ports().size(); }

 private:
  mutable std::mutex mutex_;
  std::deque<bool> alive_;
  std::atomic<bool> alive_by_default_{true};
  std::function<bool(std::uint16_t)> rule_;
  std::string exit_ip_;
  std::vector<std::uint16_t> alive_ports_;
  std::vector<supervision::Seconds> alive_timeouts_;
  std::vector<std::uint16_t> exit_ports_;
};

// Events as they came.
class EventLog {
 public:
  supervision::EventCb callback() {
    return [this](const std::string& kind, const std::string& message) {
      const std::scoped_lock lock(mutex_);
      events_.emplace_back(kind, message);
    };
  }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> events() const {
    const std::scoped_lock lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::vector<std::string> kinds() const {
    std::vector<std::string> kinds;
    for (const auto& [kind, message] : events()) {
      kinds.push_back(kind);
    }
    return kinds;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace brisvane::testing
