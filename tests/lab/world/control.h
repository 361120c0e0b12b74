#pragma once
// The world's control channel and its canary, both plain HTTP on 127.0.0.1.
//
// The canary stands outside every node: it answers every request with 200
// and a short body and keeps, for each, the wall-clock time, the source
// address and the path, so that a test sees what reached the outside and
// through which exit.
//
// The control channel acts on the controllable nodes through their relays
// and reads the canary (docs/lab.md, "The control channel"):
//   GET  /nodes/{id}                   the node's state
//   POST /nodes/{id}/kill | /revive | /flap | /cut?bytes=N
//   GET  /canary                       {"count": N, "requests": [{"at", "source", "path"}, ...]}
//   POST /canary/reset
// Answers are JSON; a refusal is a 4xx with {"error": "<Russian message>"}.
//
// Threads: both answer on threads of their own from construction on; the
// control channel's routes are set by serve(), once every relay exists.

#include "core/json.h"
#include "relays.h"
#include "support/http_server.h"

#include <map>
#include <memory>
#include <string>

namespace brisvane::lab {

class Canary {
 public:
  Canary();
  [[nodiscard]] std::string url() const { return server_.url("/"); }
  // {"count": N, "requests": [...]}, in the order they came.
  [[nodiscard]] Json requests() const;
  void reset();

  struct Log;

 private:
  std::shared_ptr<Log> log_;
  testing::TestHttpServer server_;
};

// Which relay carries each controllable node, and what the others are.
struct ControlledNodes {
  int node_count = 0;
  std::map<int, std::size_t> relay_of;  // node id -> relay
  std::map<int, std::string> fault_of;  // node id -> fault name, for the refusals
};

class ControlChannel {
 public:
  ControlChannel() = default;
  // Answers from now on; `relays` and `canary` outlive the channel.
  void serve(NodeRelays& relays, Canary& canary, ControlledNodes nodes);
  [[nodiscard]] std::string url() const { return server_.url(""); }

 private:
  testing::TestHttpServer server_;
};

}  // namespace brisvane::lab
