/*
 * Runs one control action from the command line: it sorts the arguments into a description path
 * and words, checks the words for the action, reads the world's description for the control URL,
 * resolves the operands to node ids and then makes one call per node. The operands are resolved
 * before the first call, so one that cannot be resolved stops the command with nothing changed.
 * Once the calls begin, a refusal is printed and remembered in the exit code while the remaining
 * nodes still get theirs.
 */
#include "control_command.h"

#include "control_client.h"
#include "core/files.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::lab {

namespace {

constexpr std::string_view USAGE =
    "Использование: brisvane-lab-world control --description ФАЙЛ ДЕЙСТВИЕ ...\n"
    "\n"
    "Управляет узлами запущенного лабораторного мира через его канал управления\n"
    "(адрес берётся из описания мира, см. docs/lab.md). Действия:\n"
    "\n"
    "Узел называется номером (ID) или адресом из своей ссылки (127.0.0.1:PORT).\n"
    "\n"
    "  kill ID...     узел перестаёт принимать соединения, его соединения сбрасываются\n"
    "  revive ID...   узел снова работает как прежде\n"
    "  flap ID...     узел сбрасывает каждое второе новое соединение\n"
    "  cut N ID...    узел сбрасывает каждое соединение, прошедшее N байт (в обе стороны вместе)\n"
    "  state ID...    состояние узла\n"
    "  canary         запросы, которые получила канарейка\n"
    "  canary-reset   забыть их\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "brisvane-lab-world control: %s\n\n%.*s", message.c_str(), static_cast<int>(USAGE.size()),
               USAGE.data());
  return 2;
}

// Check the result before using `out`: for "12x" it already holds 12 although the function returns
// false.
bool whole_number(std::string_view text, std::uint64_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

void print_state(const NodeControlState& state) {
  std::string mode = state.state;
  // Only a cut node has a byte count, which gives "cut после 1000 байт" after a cut of 1000.
  if (state.cut_bytes) {
    mode += " после " + std::to_string(*state.cut_bytes) + " байт";
  }
  std::printf("узел %d: %s (соединений принято %llu, сброшено %llu, открыто %llu)\n", state.id, mode.c_str(),
              static_cast<unsigned long long>(state.accepted), static_cast<unsigned long long>(state.reset),
              static_cast<unsigned long long>(state.open));
}

}  // namespace

int run_control_command(int argc, char** argv) {
  std::string description;
  std::vector<std::string_view> words;
  // Starts at 0 because the words begin right after "control", with no program name in front.
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
      return 0;
    }
    if (arg == "--description") {
      if (i + 1 == argc) {
        return usage_error("нет значения у --description");
      }
      // Steps over the value, so even one that starts with dashes is taken as the path. A repeated
      // option replaces the earlier path.
      description = argv[++i];
    } else if (arg.starts_with("--")) {
      return usage_error("неизвестный аргумент: " + std::string(arg));
    } else {
      words.push_back(arg);
    }
  }
  if (description.empty()) {
    return usage_error("не указан --description");
  }
  if (words.empty()) {
    return usage_error("не указано действие");
  }
  const std::string_view action = words.front();
  std::vector<std::string_view> operands(words.begin() + 1, words.end());
  const bool on_nodes =
      action == "kill" || action == "revive" || action == "flap" || action == "cut" || action == "state";
  if (!on_nodes && action != "canary" && action != "canary-reset") {
    return usage_error("неизвестное действие: " + std::string(action));
  }
  std::uint64_t cut_bytes = 0;
  if (action == "cut") {
    // Only the form of N is checked here: 0 passes, and the channel then refuses it, which ends in
    // exit code 1 instead of 2. "cut 1000 7" leaves 1000 in cut_bytes and 7 as the only node.
    if (operands.empty() || !whole_number(operands.front(), cut_bytes)) {
      return usage_error("cut: сначала число байт N, затем номера узлов");
    }
    operands.erase(operands.begin());
  }
  if (!on_nodes && !operands.empty()) {
    return usage_error(std::string(action) + ": лишний аргумент " + std::string(operands.front()));
  }
  if (on_nodes && operands.empty()) {
    return usage_error(std::string(action) + ": не указаны номера узлов");
  }

  const std::optional<std::string> text = files::read_file(description);
  const std::optional<Json> parsed = text ? parse_json(*text) : std::nullopt;
  if (!parsed || !parsed->is_object()) {
    std::fprintf(stderr, "brisvane-lab-world: описание мира не читается: %s\n", description.c_str());
    return 1;
  }
  if (!parsed->contains("control") || !(*parsed)["control"].is_object() || !(*parsed)["control"]["url"].is_string()) {
    std::fprintf(stderr, "brisvane-lab-world: в описании нет канала управления: %s\n", description.c_str());
    return 1;
  }
  // A node by its number, or by the address its link names (what a
  // connection's record lists).
  std::vector<int> ids;
  for (const std::string_view operand : operands) {
    std::uint64_t id = 0;
    // A number up to this bound is taken as an id without looking it up, so 99999 in a small world
    // is refused by the channel with code 1. A larger number is tried as an address and, failing
    // that, is a usage error with code 2.
    if (whole_number(operand, id) && id <= 1'000'000) {
      ids.push_back(static_cast<int>(id));
      continue;
    }
    std::optional<int> found;
    for (const Json& node : parsed->value("nodes", Json::array())) {
      if (node.is_object() && node.value("server", "") + ":" + std::to_string(node.value("port", 0)) == operand) {
        found = node.value("id", -1);
      }
    }
    if (!found) {
      return usage_error("узел — номер или адрес узла мира (127.0.0.1:PORT): " + std::string(operand));
    }
    ids.push_back(*found);
  }
  const ControlClient control((*parsed)["control"]["url"].get<std::string>());

  int code = 0;
  try {
    // The canary actions take no operands, so `ids` is empty for them and the loop below does
    // nothing.
    if (action == "canary") {
      const std::vector<CanaryRequest> requests = control.canary();
      std::printf("запросов: %zu\n", requests.size());
      for (const CanaryRequest& request : requests) {
        std::printf("%.6f %s %s\n", request.at, request.source.c_str(), request.path.c_str());
      }
    } else if (action == "canary-reset") {
      control.reset_canary();
      std::printf("запросы канарейки забыты\n");
    }
  } catch (const ControlError& e) {
    std::fprintf(stderr, "brisvane-lab-world: %s\n", e.what());
    code = 1;
  }
  for (const int id : ids) {
    // The try stands inside the loop so that a refused node does not keep the later ones from
    // their call. The code stays 1 even when those succeed.
    try {
      if (action == "kill") {
        print_state(control.kill(id));
      } else if (action == "revive") {
        print_state(control.revive(id));
      } else if (action == "flap") {
        print_state(control.flap(id));
      } else if (action == "cut") {
        print_state(control.cut(id, cut_bytes));
      } else {
        print_state(control.state(id));
      }
    } catch (const ControlError& e) {
      std::fprintf(stderr, "brisvane-lab-world: %s\n", e.what());
      code = 1;
    }
  }
  return code;
}

}  // namespace brisvane::lab
