#pragma once
// What the connector's lab tests and benchmarks share: a data folder with
// an engine program installed as the verified engine, the lab world's
// working nodes as records, a request through the connection's port, and
// the engines of a data folder as the process list shows them.

#include "core/models.h"
#include "core/paths.h"
#include "engine/connector.h"
#include "links/parsers.h"
#include "lab_world.h"
#include "net/http_client.h"
#include "platform/processes.h"
#include "support/engine_program.h"
#include "support/run_program.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisvane::lab {

inline std::filesystem::path stand_in_engine() {
  return testing::build_program("brisvane-lab-engine");
}

// Up to `count` nodes of the world that carry everything, read from their links.
inline std::vector<Node> working_nodes(const LabDescription& lab, std::size_t count, std::size_t skip = 0) {
  std::vector<Node> nodes;
  for (const LabNode* node : lab.with_fault("none")) {
    if (skip > 0) {
      --skip;
      continue;
    }
    if (nodes.size() == count) {
      break;
    }
    if (std::optional<Node> read = parsers::parse_uri(node->link, node->source)) {
      nodes.push_back(std::move(*read));
    }
  }
  return nodes;
}

// The lab node behind a node record (by endpoint).
inline const LabNode* lab_node_of(const LabDescription& lab, const std::string& endpoint) {
  for (const LabNode& node : lab.nodes) {
    if (node.server + ":" + std::to_string(node.port) == endpoint) {
      return &node;
    }
  }
  return nullptr;
}

// A GET through the local proxy on `port`; the status, or none when it failed.
inline std::optional<int> status_through(std::uint16_t port, const std::string& url, double timeout_s = 10.0) {
  try {
    net::Request request;
    request.url = url;
    request.proxy = "http://127.0.0.1:" + std::to_string(port);
    request.timeout_s = timeout_s;
    return net::fetch_blocking(request).status;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The exit address the first geolocation stand-in sees through the port.
inline std::optional<std::string> exit_through(const LabDescription& lab, std::uint16_t port) {
  try {
    net::Request request;
    request.url = lab.env.meta_endpoints.at(0).url;
    request.proxy = "http://127.0.0.1:" + std::to_string(port);
    request.timeout_s = 10.0;
    const std::optional<Json> answer = parse_json(net::fetch_blocking(request).body);
    const std::string field = lab.env.meta_endpoints.at(0).address_field;
    if (answer && answer->is_object() && answer->contains(field) && (*answer)[field].is_string()) {
      return (*answer)[field].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Running processes of the folder's engine file.
inline std::vector<platform::ProcessId> engines_of(const paths::DataDir& data) {
  namespace fs = std::filesystem;
  const fs::path engine = fs::weakly_canonical(data.singbox_exe);
  std::vector<platform::ProcessId> found;
  for (const platform::ProcessEntry& entry : platform::list_processes()) {
    const std::optional<fs::path> image = platform::process_image_path(entry.pid);
    if (image && *image == engine && platform::process_alive(entry.pid)) {
      found.push_back(entry.pid);
    }
  }
  return found;
}

}  // namespace brisvane::lab
