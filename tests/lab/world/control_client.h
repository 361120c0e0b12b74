#pragma once
// A client of the lab world's control channel (docs/lab.md, "The control
// channel"), for LabWorld and for `brisvane-lab-world control`. Every call
// is one blocking HTTP request; a refusal of the world, or no answer at
// all, throws ControlError with the world's (or the client's) message.
//
// Threads: any thread but an event loop's; a client is a plain value.

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::lab {

class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A controllable node as its relay stands.
struct NodeControlState {
  int id = 0;
  std::string state;  // "alive", "killed", "flapping", "cut"
  std::optional<std::uint64_t> cut_bytes;
  std::uint64_t accepted = 0;  // connections accepted since the world started
  std::uint64_t reset = 0;     // of those, reset by the relay (kill, flap, cut)
  std::uint64_t open = 0;      // carried now
};

// One request the canary received.
struct CanaryRequest {
  double at = 0;       // wall-clock time, seconds since 1970 with a fraction
  std::string source;  // the sender's address: 127.0.0.1, or a node's exit
  std::string path;    // with its query
};

class ControlClient {
 public:
  // `url`: the description's control.url.
  explicit ControlClient(std::string url) : url_(std::move(url)) {}

  NodeControlState kill(int id) const;
  NodeControlState revive(int id) const;
  NodeControlState flap(int id) const;
  NodeControlState cut(int id, std::uint64_t bytes) const;
  [[nodiscard]] NodeControlState state(int id) const;
  [[nodiscard]] std::vector<CanaryRequest> canary() const;
  void reset_canary() const;

  // One call: `path` with its query; the answer's JSON.
  Json call(std::string_view method, const std::string& path) const;

 private:
  std::string url_;
};

[[nodiscard]] NodeControlState node_control_state(const Json& answer);
[[nodiscard]] std::vector<CanaryRequest> canary_requests(const Json& answer);

}  // namespace brisvane::lab
