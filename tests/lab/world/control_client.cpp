/*
 * Turns each node or canary operation into one HTTP call and its JSON answer into a plain struct.
 * The operations build a path and hand it to call(), whose result goes through one of the two
 * converters at the end. A failed fetch, a status of 400 or more, a body that is not JSON and an
 * answer with missing or mistyped fields all reach the caller as ControlError.
 */
#include "control_client.h"

#include "net/http_client.h"

namespace brisvane::lab {

namespace {

constexpr double CALL_TIMEOUT_S = 10;

// An empty action names the node itself: 12 and "kill" give "/nodes/12/kill", 12 and "" give
// "/nodes/12".
std::string node_path(int id, std::string_view action) {
  std::string path = "/nodes/" + std::to_string(id);
  if (!action.empty()) {
    path += "/" + std::string(action);
  }
  return path;
}

}  // namespace

Json ControlClient::call(std::string_view method, const std::string& path) const {
  net::Request request;
  request.method = std::string(method);
  request.url = url_ + path;
  request.timeout_s = CALL_TIMEOUT_S;
  net::Response response;
  try {
    response = net::fetch_blocking(std::move(request));
  } catch (const std::exception& e) {
    throw ControlError(std::string("канал управления не отвечает: ") + e.what());
  }
  const std::optional<Json> answer = parse_json(response.body);
  // The status is looked at before the missing JSON, so a refusal with an unreadable body is
  // reported by its status number.
  if (response.status >= 400) {
    const bool said = answer && answer->is_object() && (*answer)["error"].is_string();
    throw ControlError(said ? (*answer)["error"].get<std::string>()
                            : "канал управления ответил " + std::to_string(response.status));
  }
  if (!answer) {
    throw ControlError("канал управления ответил не JSON: " + response.body.substr(0, 200));
  }
  return *answer;
}

NodeControlState ControlClient::kill(int id) const {
  return node_control_state(call("POST", node_path(id, "kill")));
}

NodeControlState ControlClient::revive(int id) const {
  return node_control_state(call("POST", node_path(id, "revive")));
}

NodeControlState ControlClient::flap(int id) const {
  return node_control_state(call("POST", node_path(id, "flap")));
}

// The byte count is sent unchecked; the channel judges its range, and its refusal comes back as
// ControlError.
NodeControlState ControlClient::cut(int id, std::uint64_t bytes) const {
  return node_control_state(call("POST", node_path(id, "cut") + "?bytes=" + std::to_string(bytes)));
}

NodeControlState ControlClient::state(int id) const {
  return node_control_state(call("GET", node_path(id, "")));
}

std::vector<CanaryRequest> ControlClient::canary() const {
  return canary_requests(call("GET", "/canary"));
}

void ControlClient::reset_canary() const {
  (void)call("POST", "/canary/reset");
}

NodeControlState node_control_state(const Json& answer) {
  try {
    NodeControlState state;
    state.id = answer.at("id").get<int>();
    state.state = answer.at("state").get<std::string>();
    // The key must be present, but null is a normal value here and leaves the optional empty.
    if (answer.at("cut_bytes").is_number()) {
      state.cut_bytes = answer.at("cut_bytes").get<std::uint64_t>();
    }
    state.accepted = answer.at("accepted").get<std::uint64_t>();
    state.reset = answer.at("reset").get<std::uint64_t>();
    state.open = answer.at("open").get<std::uint64_t>();
    return state;
  } catch (const Json::exception& e) {
    throw ControlError(std::string("состояние узла не читается: ") + e.what());
  }
}

// One unreadable entry fails the whole list, so a caller never gets a shortened one.
std::vector<CanaryRequest> canary_requests(const Json& answer) {
  try {
    std::vector<CanaryRequest> out;
    for (const Json& request : answer.at("requests")) {
      out.push_back(CanaryRequest{request.at("at").get<double>(), request.at("source").get<std::string>(),
                                  request.at("path").get<std::string>()});
    }
    return out;
  } catch (const Json::exception& e) {
    throw ControlError(std::string("ответ канарейки не читается: ") + e.what());
  }
}

}  // namespace brisvane::lab
