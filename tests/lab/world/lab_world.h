#pragma once
// The lab world for tests: LabWorld starts brisvane-lab-world as a child
// with a description file in a private folder, waits for the file (on the
// file and the child, with a deadline), reads it into a LabDescription and
// stops the world when it goes.
//
//   lab::LabWorld world({.nodes = 60, .cut_after_s = 2});
//   const lab::LabDescription& lab = world.description();
//   net::fetch_blocking({.url = lab.env.health_url}, {.connector = {.tls = net::trust_for(lab.env.ca_bundle)}});
//   for (const lab::LabNode* node : lab.with_fault("blocks_udp")) { ... node->expect.udp_ok ... }
//   world.kill_node(lab.with_fault("none").front()->id);   // through the world's control channel
//
// Threads: make and destroy a LabWorld on one thread, which must live as long
// as the world (it dies with the thread that started it); the description is
// a plain value that any thread may read.

#include "child_process.h"
#include "control_client.h"
#include "core/endpoints.h"
#include "core/json.h"
#include "support/temp_dir.h"

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::lab {

// What a correct test of one node finds (docs/lab.md, "The lab world").
struct NodeExpectation {
  bool reachable = false;  // a TCP connect opens (UDP protocols pass untested)
  bool refused = false;    // the engine's configuration check refuses the outbound
  std::string refused_field;
  bool alive = false;  // after the hold, when the hold is longer than cut_after_s
  std::optional<std::string> exit_ip;
  std::optional<std::string> country;
  std::optional<bool> ports_ok;
  std::optional<bool> udp_ok;
  std::optional<bool> local_ok;
  std::optional<double> cut_after_s;  // DPI-cut nodes: counted from their first data
};

struct LabNode {
  int id = 0;
  std::string name;
  std::string link;
  std::string kind;       // "vless-ws-tls", ...
  std::string protocol;   // as the link reader names it
  std::string transport;  // "tcp", "ws", "grpc", "udp"
  std::string tls;        // "verified", "insecure", "reality", "none"
  std::string fault;      // "none", "blocks_udp", ...
  std::string server;
  int port = 0;
  std::string source;         // URL of the list that holds it
  bool controllable = false;  // behind a relay of the control channel
  NodeExpectation expect;
};

struct LabSource {
  std::string url;
  std::string kind;  // "plain", "base64", "missing", "stalled"
  std::vector<int> node_ids;
};

// The WARP registration stand-ins: env.warp_api registers every device;
// refusing_api, the same service elsewhere, turns every one away.
struct LabWarp {
  std::string refusing_api;
  int refusal_status = 0;
  // What a correct registration at env.warp_api makes of the answer.
  std::string peer_host;
  int peer_port = 0;
  std::string peer_public_key;
  std::vector<std::string> addresses;
  std::vector<int> reserved;
};

// The flooding peers behind the hostile nodes, to be asked directly too.
struct LabHostile {
  std::string large_url;  // every request: 200 and large_bytes of body
  std::size_t large_bytes = 0;
  std::string endless_url;  // every request: 200 and chunks without end
};

struct LabDescription {
  // Every endpoint; `engine` is the Linux pin and `tls` trusts ca_file.
  Environment env;
  EnginePin linux_engine;
  EnginePin windows_engine;
  std::filesystem::path ca_file;
  std::string home_address;  // what a direct request shows as its exit
  std::string home_country;
  std::uint64_t seed = 0;
  double cut_after_s = 0;
  std::vector<LabSource> sources;
  std::vector<std::string> discovered_urls;       // what discovery must find, in order
  std::vector<std::string> dead_discovered_urls;  // of those, the ones the raw host does not serve
  LabWarp warp;
  LabHostile hostile;
  std::string control_url;  // the control channel, "http://127.0.0.1:P"
  std::string canary_url;   // the canary, "http://127.0.0.1:Q/"
  pid_t world_pid = 0;
  std::vector<pid_t> v2ray_pids;
  std::vector<LabNode> nodes;  // nodes[i].id == i
  Json raw;                    // the whole file

  [[nodiscard]] std::vector<const LabNode*> with_fault(std::string_view fault) const;
  [[nodiscard]] std::vector<std::string> source_urls() const;
};

// Reads a description object. Throws std::runtime_error for one it cannot read.
[[nodiscard]] LabDescription parse_description(const Json& description);

// The world program of this build.
[[nodiscard]] std::filesystem::path world_program();

struct LabWorldOptions {
  int nodes = 150;
  std::uint64_t seed = 1;
  double cut_after_s = 5.0;
  int hostile = 0;               // hostile nodes after the mix (docs/lab.md)
  std::filesystem::path engine;  // empty: the world's default, brisvane-lab-engine beside it
  std::chrono::milliseconds ready_limit{60'000};
  std::filesystem::path program;  // empty: world_program()
  // Words before the program (run_as_words(), to run it as another user);
  // the folder of the description is then open to every user.
  std::vector<std::string> prefix;
};

class LabWorld {
 public:
  // Throws std::runtime_error (with what the world said) when it does not
  // come up within the limit.
  explicit LabWorld(LabWorldOptions options = {});
  ~LabWorld();
  LabWorld(const LabWorld&) = delete;
  LabWorld& operator=(const LabWorld&) = delete;

  [[nodiscard]] const LabDescription& description() const { return description_; }
  [[nodiscard]] pid_t pid() const { return child_->pid(); }
  // Where the world wrote its description (it removes the file when it ends).
  [[nodiscard]] std::filesystem::path description_file() const;
  // The world's exit status once it has ended (see waitpid).
  [[nodiscard]] std::optional<int> status() const { return child_->status(); }
  // The world's own messages so far.
  [[nodiscard]] std::string log() const;
  // SIGTERM and a wait for the world to end (SIGKILL after 15 s).
  void stop();

  // The control channel (docs/lab.md): each returns the node's state
  // afterwards and throws ControlError, a std::runtime_error, with the
  // world's message when it refuses.
  NodeControlState kill_node(int id) const;
  NodeControlState revive_node(int id) const;
  NodeControlState flap_node(int id) const;
  NodeControlState cut_node(int id, std::uint64_t bytes) const;
  [[nodiscard]] NodeControlState node_state(int id) const;
  // What the canary received so far, in order, and forgetting it.
  [[nodiscard]] std::vector<CanaryRequest> canary_requests() const;
  void reset_canary() const;

 private:
  testing::TempDir folder_;
  std::unique_ptr<ChildProcess> child_;
  LabDescription description_;
  [[nodiscard]] ControlClient control() const { return ControlClient(description_.control_url); }
};

// Waits up to `limit` for a process that need not be our child to end.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit);

}  // namespace brisvane::lab
