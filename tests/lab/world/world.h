#pragma once
// The lab world: everything the application meets outside itself, on
// loopback. Node servers (v2ray processes carrying many node inbounds),
// the probe endpoints, subscription lists, the discovery stand-ins, the
// engine's release archives and the fault peers, made at construction and
// described by description(); the destructor stops the v2ray processes and
// closes every server.
//
// Threads: construct, read and destroy a World on one thread, which must live
// as long as it (the v2ray processes die with the thread that started them).
// The servers answer on threads of their own.

#include "archives.h"
#include "child_process.h"
#include "control.h"
#include "core/json.h"
#include "fault_net.h"
#include "mix.h"
#include "node_servers.h"
#include "ports.h"
#include "relays.h"
#include "support/github_standins.h"
#include "support/http_server.h"
#include "support/warp_standin.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisvane::lab {

struct WorldOptions {
  int nodes = 150;
  std::uint64_t seed = 1;
  double cut_after_s = 5.0;           // of the DPI-cut nodes
  int hostile = 0;                    // hostile nodes after the mix (plan_nodes)
  std::filesystem::path engine_file;  // packed into the release archives
  std::filesystem::path v2ray;        // the v2ray executable
  bool verbose = false;               // v2ray's warnings on our standard error
};

// Nodes per v2ray process.
inline constexpr int INBOUNDS_PER_PROCESS = 250;
// The pinned engine release the archives stand for.
inline constexpr std::string_view ENGINE_VERSION = "1.13.19";

// A failure to bring the world up, with a message for the user (Russian).
class WorldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A wait that ended because the pause asked to give up.
class WorldStopped : public WorldError {
 public:
  using WorldError::WorldError;
};

// Waits up to the given time for a reason to give up (a signal); true to give up.
using Pause = std::function<bool(std::chrono::milliseconds)>;

class World {
 public:
  // Starts everything and waits until every port listens. Throws WorldError;
  // `pause` is called between looks at the ports, and startup ends with
  // WorldError when it asks to give up.
  World(WorldOptions options, const Pause& pause);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The description file's object (docs/lab.md).
  [[nodiscard]] Json description() const;
  // Starts every node server that has ended although the world runs again,
  // on the same ports, and waits until it listens; returns lines for the
  // log (none when all were running). Throws WorldError when one does not
  // come back, WorldStopped when `pause` asks to give up.
  std::vector<std::string> restart_ended(const Pause& pause);

 private:
  struct Group {
    std::vector<Inbound> inbounds;
    std::unique_ptr<PortHold> hold;  // fresh inbound ports, until the process alone has them
    std::unique_ptr<ChildProcess> process;
  };
  struct NodeState {
    int port = 0;                      // what the link names
    int inbound_port = 0;              // the v2ray port (behind the relay for a DPI or controllable node)
    std::optional<std::size_t> relay;  // of a controllable node
    std::string link;
    std::string source;  // the list holding it
  };

  enum class GroupPorts { Fresh, Same };

  void start_node_servers(const Pause& pause);
  void start_group(Group& group, GroupPorts ports);
  // Waits until every group not `ready` holds its ports alone, marking it
  // ready; returns those that ended or share a port meanwhile or are not
  // listening within the limit, and what went wrong in `failure`.
  std::vector<std::size_t> await_listening(std::vector<bool>& ready, std::string& failure, const Pause& pause);
  // Starts every group not `ready` and waits for it, again for those that
  // failed, STARTUP_ATTEMPTS times at most; what went wrong when some never
  // came up, else "".
  std::string start_until_listening(std::vector<bool>& ready, GroupPorts ports, const Pause& pause);
  void serve_probes();
  void serve_lists();
  void serve_archives(const std::string& engine, const EngineArchives& archives);

  WorldOptions options_;
  AddressClaim exit_claim_;  // the exit block's /24s, for as long as the world runs
  ExitBlock exit_block_;
  std::vector<PlannedNode> plan_;
  std::shared_ptr<const std::map<std::string, std::string>> countries_;  // exit address -> country
  NodeIdentities identities_;

  testing::TestHttpServer health_;
  testing::TestHttpServer ports_check_;
  testing::TestHttpServer geo_first_;   // plain HTTP, "query" and "countryCode"
  testing::TestHttpServer geo_second_;  // HTTPS, "ip" and "country"
  testing::TestHttpServer edge_;        // HTTPS trace page and speed download
  testing::TestHttpServer site_a_;
  testing::TestHttpServer site_b_;
  testing::TestHttpServer lists_plain_;  // subscription lists over HTTP
  testing::TestHttpServer lists_tls_;    // and over HTTPS
  testing::TestHttpServer releases_;
  testing::GithubStandIns github_;
  testing::WarpStandIn warp_;           // registers every device
  testing::WarpStandIn warp_refusing_;  // turns every device away
  FaultNet faults_;
  FaultNet floods_;  // a loop of their own, so that flooding holds up no other peer
  FloodPorts flood_ports_;
  std::uint16_t stun_port_ = 0;
  PortHold dead_ports_;  // held for the world's life: nothing ever listens there
  NodeRelays relays_;    // in front of the controllable nodes
  Canary canary_;
  ControlChannel control_;  // before the relays and the canary it acts on go

  std::vector<Group> groups_;
  std::vector<NodeState> nodes_;
  Json sources_ = Json::array();
  Json discovery_ = Json::object();
  Json engine_ = Json::object();
};

}  // namespace brisvane::lab
