/*
 * Answers two HTTP services: one logs each request it gets, the other turns a path into an
 * operation on a node's relay. A control request is checked step by step: first the canary paths,
 * then the shape of the path, the id, whether a relay carries that node, the action and the
 * method. The relay is changed last, so a refused request leaves it as it was. The log is shared
 * between the handler that appends to it and the calls that read or clear it, and a mutex guards
 * it.
 */
#include "control.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace brisvane::lab {

namespace {

using testing::ReceivedRequest;
using testing::Reply;

// Inclusive: cut accepts this many bytes and refuses one more with 400.
constexpr std::uint64_t MAX_CUT_BYTES = 1'000'000'000'000;

Reply refusal(int status, const std::string& message) {
  return Reply::json(dump_json(Json{{"error", message}}), status);
}

// Takes the text only when digits fill it: "12" gives 12, while "12x", "-1", an empty text and a
// value past 64 bits give none.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

Json state_json(int id, const RelayState& state) {
  Json out = Json::object();
  out["id"] = id;
  out["state"] = std::string(relay_mode_name(state.mode));
  // Null outside cut mode, so the key is present in every state and a reader can tell that no
  // limit applies.
  out["cut_bytes"] = state.mode == RelayMode::Cut ? Json(state.cut_bytes) : Json(nullptr);
  out["accepted"] = state.accepted;
  out["reset"] = state.reset;
  out["open"] = state.open;
  return out;
}

// "/nodes/12/kill" -> {"12", "kill"}; "/nodes/12" -> {"12", ""}.
std::optional<std::pair<std::string_view, std::string_view>> node_path(std::string_view path) {
  constexpr std::string_view PREFIX = "/nodes/";
  if (!path.starts_with(PREFIX)) {
    return std::nullopt;
  }
  path.remove_prefix(PREFIX.size());
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    return std::pair{path, std::string_view()};
  }
  const std::string_view action = path.substr(slash + 1);
  // A second slash means no route: "/nodes/12/kill/now" leaves the action "kill/now" and ends in a
  // 404. "/nodes/12/" passes with an empty action and reads as the state request.
  if (action.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{path.substr(0, slash), action};
}

}  // namespace

struct Canary::Log {
  struct Entry {
    double at = 0;
    std::string source;
    std::string path;
  };
  mutable std::mutex mutex;
  std::vector<Entry> entries;
};

Canary::Canary() : log_(std::make_shared<Log>()) {
  // The handler holds its own reference to the log rather than to the Canary, so the log lasts as
  // long as the handler does.
  server_.fallback([log = log_](const ReceivedRequest& request) {
    const double at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string path = request.path;
    if (!request.query.empty()) {
      path += "?" + request.query;
    }
    {
      const std::lock_guard lock(log->mutex);
      log->entries.push_back(Log::Entry{at, request.peer, std::move(path)});
    }
    return Reply::text("canary\n");
  });
}

Json Canary::requests() const {
  Json list = Json::array();
  const std::lock_guard lock(log_->mutex);
  for (const Log::Entry& entry : log_->entries) {
    list.push_back(Json{{"at", entry.at}, {"source", entry.source}, {"path", entry.path}});
  }
  return Json{{"count", log_->entries.size()}, {"requests", std::move(list)}};
}

void Canary::reset() {
  const std::lock_guard lock(log_->mutex);
  log_->entries.clear();
}

void ControlChannel::serve(NodeRelays& relays, Canary& canary, ControlledNodes nodes) {
  server_.fallback([&relays, &canary, nodes = std::move(nodes)](const ReceivedRequest& request) {
    auto needs = [&request](std::string_view method) -> std::optional<Reply> {
      if (request.method == method) {
        return std::nullopt;
      }
      return refusal(405, request.method + " " + request.path + ": нужен метод " + std::string(method));
    };
    if (request.path == "/canary" || request.path == "/canary/reset") {
      const bool reset = request.path == "/canary/reset";
      if (std::optional<Reply> wrong = needs(reset ? "POST" : "GET")) {
        return *wrong;
      }
      if (reset) {
        canary.reset();
      }
      // After a reset the list is read back under a second lock, so a request that arrives in
      // between is already in it.
      return Reply::json(dump_json(canary.requests()));
    }
    const auto parts = node_path(request.path);
    if (!parts) {
      return refusal(404, "нет такого адреса: " + request.path);
    }
    const auto [id_text, action] = *parts;
    const std::optional<std::uint64_t> id = whole_number(id_text);
    // Ids run from 0, so in a world of 30 nodes 29 is the last and 30 is refused.
    if (!id || *id >= static_cast<std::uint64_t>(nodes.node_count)) {
      return refusal(
          404, "узла «" + std::string(id_text) + "» нет: в мире узлы с 0 по " + std::to_string(nodes.node_count - 1));
    }
    const int node = static_cast<int>(*id);
    const auto relay = nodes.relay_of.find(node);
    if (relay == nodes.relay_of.end()) {
      // fault_of must name every node that relay_of lacks, since at() throws for an unknown key.
      return refusal(409, "узел " + std::to_string(node) + " (" + nodes.fault_of.at(node) +
                              ") не управляется: управляются узлы none, blocks_ports, blocks_udp и blocks_local");
    }
    if (action.empty()) {
      if (std::optional<Reply> wrong = needs("GET")) {
        return *wrong;
      }
      return Reply::json(dump_json(state_json(node, relays.state(relay->second))));
    }
    RelayMode mode = RelayMode::Alive;
    std::uint64_t cut_bytes = 0;
    if (action == "kill") {
      mode = RelayMode::Killed;
    } else if (action == "revive") {
      mode = RelayMode::Alive;
    } else if (action == "flap") {
      mode = RelayMode::Flapping;
    } else if (action == "cut") {
      mode = RelayMode::Cut;
      // A missing parameter becomes an empty text, which whole_number refuses, so it gets the same
      // 400 as bytes=0 or bytes=abc.
      const std::optional<std::uint64_t> bytes = whole_number(request.query_param("bytes").value_or(""));
      if (!bytes || *bytes < 1 || *bytes > MAX_CUT_BYTES) {
        return refusal(400, "cut: нужно bytes=N, целое от 1 до " + std::to_string(MAX_CUT_BYTES));
      }
      cut_bytes = *bytes;
    } else {
      return refusal(404, "нет такого действия: " + std::string(action) + " (есть kill, revive, flap, cut)");
    }
    if (std::optional<Reply> wrong = needs("POST")) {
      return *wrong;
    }
    return Reply::json(dump_json(state_json(node, relays.set(relay->second, mode, cut_bytes))));
  });
}

}  // namespace brisvane::lab
