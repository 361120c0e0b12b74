#pragma once
// What supervision's lab tests share: a lab world, a data folder with the
// stand-in engine installed as its verified engine, a results cache of the
// world's nodes as a scan would have left it, and the real parts of
// supervision over them (the pipeline with the real mediator, the
// connector on a port of the test's own, the probes through it), with the
// system proxy in memory.

#include "app/cli/scan_mediator.h"
#include "connector_lab.h"
#include "core/clock.h"
#include "core/state.h"
#include "engine/installation.h"
#include "engine/processes.h"
#include "scan/pipeline.h"
#include "supervision/change_lock.h"
#include "supervision/node_source.h"
#include "supervision/probes.h"
#include "supervision/watchdog.h"
#include "support/fake_system_proxy.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisvane::lab {

// The world's result as a correct scan finds it: working nodes alive with
// their exit, country and marks, in id order, latency rising; others dead.
inline Result lab_result(const LabNode& node, double latency) {
  const std::optional<Node> read = parsers::parse_uri(node.link, node.source);
  Result result = Result::for_node(*read);
  result.alive = node.expect.alive;
  if (result.alive) {
    result.stable = true;
    result.latency_ms = latency;
    result.exit_ip = node.expect.exit_ip.value_or("");
    result.country = node.expect.country.value_or("");
    result.ports_ok = node.expect.ports_ok;
    result.udp_ok = node.expect.udp_ok;
    result.local_ok = node.expect.local_ok;
  } else {
    result.error = "ConnectError: lab";
  }
  return result;
}

// Events as they came, with the wall time of each.
class TimedEvents {
 public:
  struct Event {
    std::string kind;
    std::string message;
    double at = 0;
  };
  supervision::EventCb callback() {
    return [this](const std::string& kind, const std::string& message) {
      const std::scoped_lock lock(mutex_);
      events_.push_back({kind, message, system_clock().wall_seconds()});
    };
  }
  [[nodiscard]] std::vector<Event> events() const {
    const std::scoped_lock lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::optional<Event> first(const std::string& kind) const {
    for (const Event& event : events()) {
      if (event.kind == kind) {
        return event;
      }
    }
    return std::nullopt;
  }
  [[nodiscard]] std::vector<std::string> kinds() const {
    std::vector<std::string> kinds;
    for (const Event& event : events()) {
      kinds.push_back(event.kind);
    }
    return kinds;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class SupervisionLab {
 public:
  explicit SupervisionLab(const LabWorld& world)
      : world_(world),
        data_(paths::DataDir::at(home_.path() / "data")),
        env_(world.description().env),
        port_(engine::free_ports(1).front()) {
    env_.tun_engine_dir = home_.path() / "libexec";
    env_.engine = testing::install_engine(data_, stand_in_engine());
    // The nodes' certificates are the lab CA's; the engine trusts what Go trusts.
    ::setenv("SSL_CERT_FILE", world.description().ca_file.c_str(), 1);
    user_settings_.set(USER_PROXY);
    mediator_.emplace(env_, system_clock(), data_.discovered_file);
    pipeline_.emplace(data_, env_, system_clock(), *mediator_);
    nodes_.emplace(data_, *pipeline_, [this] { return engine::engine_path(data_, env_.engine); });
    connector_.emplace(env_, data_, system_clock(), proxy_, [] { return false; });
    probe_.emplace(env_);
    watchdog_.emplace(*nodes_, *connector_, *probe_, system_clock(), changes_);
  }
  ~SupervisionLab() {
    try {
      connector_->stop();
    } catch (const std::exception&) {
    }
    for (const platform::ProcessId pid : engines_of(data_)) {
      platform::terminate_process(pid);
    }
  }
  SupervisionLab(const SupervisionLab&) = delete;
  SupervisionLab& operator=(const SupervisionLab&) = delete;

  // The cache as a scan left it: `nodes` in the given order.
  void cache(const std::vector<const LabNode*>& nodes) {
    std::vector<Result> results;
    double latency = 100;
    for (const LabNode* node : nodes) {
      results.push_back(lab_result(*node, latency));
      latency += 10;
    }
    state::save_results(results, data_.cache_file, system_clock());
  }

  // A request for a verified connect on the test's port.
  [[nodiscard]] supervision::ConnectRequest request(std::size_t top) const {
    supervision::ConnectRequest request;
    request.top = top;
    request.port = port_;
    return request;
  }

  // The endpoints of the running connection's pool.
  [[nodiscard]] std::vector<std::string> pool() const {
    std::vector<std::string> endpoints;
    const Json status = connector_->status();
    for (const Json& node : status.value("nodes", Json::array())) {
      endpoints.push_back(node.value("endpoint", ""));
    }
    return endpoints;
  }
  // The lab nodes of the running pool.
  [[nodiscard]] std::vector<const LabNode*> pool_nodes() const {
    std::vector<const LabNode*> nodes;
    for (const std::string& endpoint : pool()) {
      nodes.push_back(lab_node_of(world_.description(), endpoint));
    }
    return nodes;
  }

  static inline const Json USER_PROXY = testing::proxy_settings(1, "10.0.0.1:3128", "intranet;<local>");

  [[nodiscard]] const LabDescription& lab() const { return world_.description(); }
  [[nodiscard]] const paths::DataDir& data() const { return data_; }
  [[nodiscard]] const Environment& env() const { return env_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] testing::MemoryProxySettings& user_settings() { return user_settings_; }
  [[nodiscard]] sysproxy::SystemProxy& system_proxy() { return proxy_; }
  [[nodiscard]] supervision::PipelineNodes& nodes() { return *nodes_; }
  [[nodiscard]] connector::Connector& connector() { return *connector_; }
  [[nodiscard]] supervision::Watchdog& watchdog() { return *watchdog_; }
  [[nodiscard]] supervision::ChangeLock& changes() { return changes_; }

 private:
  const LabWorld& world_;
  testing::TempDir home_;
  paths::DataDir data_;
  Environment env_;
  std::uint16_t port_;
  testing::MemoryProxySettings user_settings_;
  sysproxy::SystemProxy proxy_{user_settings_};
  std::optional<cli::ScanMediator> mediator_;
  std::optional<pipeline::Pipeline> pipeline_;
  std::optional<supervision::PipelineNodes> nodes_;
  std::optional<connector::Connector> connector_;
  std::optional<supervision::HttpProbe> probe_;
  supervision::ChangeLock changes_;
  std::optional<supervision::Watchdog> watchdog_;
};

}  // namespace brisvane::lab
