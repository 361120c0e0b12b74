// `brisvane second-hop`: the stored WireGuard profile of the second hop —
// import one from a file, register one with Cloudflare WARP, show it, or
// forget it. The private key is never printed; neither is a preshared key.

#include "app/cli/commands.h"
#include "app/cli/usage.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/installation.h"
#include "engine/second_hop.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace brisvane::cli {

namespace {

namespace second_hop = engine::second_hop;

constexpr std::string_view USAGE =
    "Использование:\n"
    "  brisvane second-hop import ФАЙЛ\n"
    "  brisvane second-hop warp\n"
    "  brisvane second-hop show\n"
    "  brisvane second-hop off\n"
    "\n"
    "Второе звено («Двойная защита»): туннель WireGuard к доверенному серверу поверх пула\n"
    "бесплатных узлов. Хранится один профиль — second_hop.json в папке данных, доступный\n"
    "только вам; новый профиль заменяет прежний, неудачная попытка его не трогает.\n"
    "\n"
    "  import ФАЙЛ  взять профиль из WireGuard-конфига (провайдера или своего сервера)\n"
    "  warp         зарегистрироваться в Cloudflare WARP; ключи делает движок sing-box\n"
    "               (установите его командой `brisvane setup`)\n"
    "  show         показать сохранённый профиль без закрытого и общего ключей\n"
    "  off          удалить сохранённый профиль\n";

// Joins integers or strings with a comma and a space, so 1, 2, 3 come out as "1, 2, 3". The branch
// is picked at compile time by element type: int goes through to_string, anything else through
// text::printable before it reaches the screen.
std::string joined(const auto& values) {
  std::string out;
  for (const auto& value : values) {
    out += out.empty() ? "" : ", ";
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, int>) {
      out += std::to_string(value);
    } else {
      out += text::printable(value);
    }
  }
  return out;
}

// Everything of the profile but its two secrets, one field a line.
void print_profile(const second_hop::Profile& profile) {
  const std::string host = text::printable(profile.peer_host);
  // A colon in the host marks an IPv6 literal, which gets brackets so that its own colons stay
  // apart from the port's: host ::1 with port 51820 prints as [::1]:51820.
  const bool ipv6 = host.find(':') != std::string::npos;
  std::printf("профиль: %s (%s)\n", text::printable(profile.label).c_str(), text::printable(profile.kind).c_str());
  std::printf("адреса: %s\n", joined(profile.addresses).c_str());
  std::printf("сервер: %s%s%s:%d\n", ipv6 ? "[" : "", host.c_str(), ipv6 ? "]" : "", profile.peer_port);
  std::printf("открытый ключ сервера: %s\n", text::printable(profile.peer_public_key).c_str());
  // Tells only whether a preshared key is set. The private key has no line here at all, and a
  // field added to the profile later must be weighed the same way.
  std::printf("общий ключ: %s\n", profile.pre_shared_key.empty() ? "нет" : "задан");
  std::printf("reserved: %s\n", profile.reserved.empty() ? "нет" : joined(profile.reserved).c_str());
  std::printf("MTU: %d\n", profile.mtu);
}

// Having no stored profile is an ordinary answer, not a failure, so both paths return EXIT_RAN.
int show(const AppContext& context) {
  const std::optional<second_hop::Profile> profile = second_hop::load(context.data);
  if (!profile) {
    std::printf("Профиль второго звена не сохранён.\n");
    return EXIT_RAN;
  }
  std::printf("Сохранённый профиль второго звена (закрытый и общий ключи не показываются):\n");
  print_profile(*profile);
  return EXIT_RAN;
}

int import(AppContext& context, const std::string& file) {
  try {
    // Comes before the import, which stores the profile in that folder; a failure to open it is
    // reported by the handlers below like a rejected file.
    open_data_folder(context);
    const second_hop::Profile profile = second_hop::import_conf(context.data, paths::from_utf8(file));
    std::printf("Профиль импортирован и сохранён (закрытый и общий ключи не показываются):\n");
    print_profile(profile);
  } catch (const SecondHopError& e) {
    // SecondHopError is caught ahead of the general handler so that its own message is shown
    // directly, while other exceptions go through error_text.
    std::fprintf(stderr, "Конфиг не подошёл: %s\n", text::printable(e.what()).c_str());
    return EXIT_FAILED;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Конфиг не подошёл: %s\n", text::printable(error_text(e)).c_str());
    return EXIT_FAILED;
  }
  return EXIT_RAN;
}

int warp(AppContext& context) {
  try {
    open_data_folder(context);
    // Resolved before the registration starts: engine_path throws when there is no usable engine,
    // so that failure ends the command before register_warp is called.
    const std::filesystem::path exe = engine::engine_path(context.data, context.env.engine);
    // Progress and errors go to standard error; only the finished result goes to standard output,
    // which keeps redirected output free of them.
    std::fprintf(stderr, "регистрируюсь в Cloudflare WARP: %s\n", text::printable(context.env.warp_api).c_str());
    const second_hop::Profile profile = second_hop::register_warp(exe, context.env, context.data, *context.clock);
    std::printf("WARP зарегистрирован, профиль сохранён (закрытый ключ не показывается):\n");
    print_profile(profile);
  } catch (const SecondHopError& e) {
    // Its messages are written for the user as they are.
    std::fprintf(stderr, "%s\n", text::printable(e.what()).c_str());
    return EXIT_FAILED;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Ошибка: %s\n", text::printable(error_text(e)).c_str());
    return EXIT_FAILED;
  }
  return EXIT_RAN;
}

int off(AppContext& context) {
  try {
    open_data_folder(context);
    std::error_code ignored;
    // Asked before forget(), since afterwards the answer would be lost; it only chooses the
    // message. The error_code overload does not throw on a file system error, which then reads as
    // not stored, and forget() runs either way.
    const bool stored = std::filesystem::exists(context.data.second_hop_file, ignored);
    second_hop::forget(context.data);
    std::printf(stored ? "Профиль второго звена удалён.\n" : "Профиль второго звена и так не сохранён.\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Ошибка: %s\n", text::printable(error_text(e)).c_str());
    return EXIT_FAILED;
  }
  return EXIT_RAN;
}

}  // namespace

// Checks the action and its parameters completely before any handler runs, so a mistyped command
// ends in usage_error without opening the data folder.
int run_second_hop(AppContext& context, Args args) {
  if (args.empty()) {
    return usage_error("Нужно действие: import, warp, show или off.", USAGE);
  }
  const std::string& action = args[0];
  if (action == "--help" || action == "-h") {
    print_text(stdout, USAGE);
    return EXIT_RAN;
  }
  // Safe because args is known not to be empty here; with a single argument the rest is an empty
  // span.
  const Args rest = args.subspan(1);
  if (action == "import") {
    // The size is tested first, so rest[0] is read only when it exists. An empty file name is
    // refused as well.
    if (rest.size() != 1 || rest[0].empty()) {
      return usage_error("import берёт один файл: brisvane second-hop import ФАЙЛ", USAGE);
    }
    return import(context, rest[0]);
  }
  // Unknown actions are refused before surplus parameters are looked at: "foo bar" complains of
  // foo, while "show bar" gets past this test and complains of bar. A new action without
  // parameters must be added to this condition as well as to the dispatch below.
  if (action != "warp" && action != "show" && action != "off") {
    return usage_error("Неизвестное действие: " + text::printable(action), USAGE);
  }
  if (!rest.empty()) {
    return usage_error("Лишний параметр: " + text::printable(rest[0]), USAGE);
  }
  if (action == "warp") {
    return warp(context);
  }
  if (action == "show") {
    return show(context);
  }
  // Only "off" can get this far, because the check above let through three names and two have
  // returned.
  return off(context);
}

}  // namespace brisvane::cli
