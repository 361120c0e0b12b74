// brisvane connect, status and disconnect: the working connection from the
// command line. connect takes the best pool of the cached results as it is,
// without the verified connect's probes; the engine it starts outlives the
// command (the guard is the desktop application's), and status and
// disconnect find it through the session record, and this folder's engines
// that no record names as well.

#include "app/cli/commands.h"
#include "app/cli/tun_setup.h"
#include "app/cli/usage.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/models.h"
#include "core/paths.h"
#include "core/state.h"
#include "core/text.h"
#include "engine/config.h"
#include "engine/connector.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/tun_rights.h"
#include "supervision/locations.h"
#include "supervision/ranker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::cli {

namespace {

constexpr std::string_view CONNECT_USAGE =
    "Использование: brisvane connect [--country CC] [--mode proxy|tun] [--browser-only]\n"
    "\n"
    "Подключается через пул лучших узлов последнего сканирования (results.json), не\n"
    "проверяя их заново: проверенное подключение появится позже. Размер пула — настройка\n"
    "«top», страна по умолчанию — «location», режим — «mode» из settings.json.\n"
    "\n"
    "  --country CC     только узлы страны CC (код из двух букв)\n"
    "  --mode proxy     режим прокси: системный прокси направляется на 127.0.0.1:12080\n"
    "  --mode tun       режим TUN: весь трафик через виртуальный адаптер (Linux: один раз\n"
    "                   brisvane setup --tun; Windows: права администратора)\n"
    "  --browser-only   режим прокси только для браузера (расширения): системные настройки\n"
    "                   прокси не меняются\n"
    "  --help           показать эту справку\n";

constexpr std::string_view STATUS_USAGE =
    "Использование: brisvane status [--json]\n"
    "\n"
    "Показывает состояние подключения; с --json — объект состояния одной строкой JSON.\n";

constexpr std::string_view DISCONNECT_USAGE =
    "Использование: brisvane disconnect\n"
    "\n"
    "Гасит движок подключения и возвращает ваши настройки системного прокси. Без\n"
    "подключения снимает системный прокси, оставшийся на порту, где ничего не слушает.\n";

// A path for a shell command line, quoted when it needs to be.
std::string shell_word(const std::string& text) {
  if (!text.empty() && text.find_first_of(" \t'\"$`\\!*?[]{}()<>|&;#~") == std::string::npos) {
    return text;
  }
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The elevated relaunch is the desktop application's; here the user is told
// how to run the command with the rights.
void print_rights_needed(const AppContext& context, std::string_view why, std::string_view command) {
  const auto why_size = static_cast<int>(why.size());
  const auto command_size = static_cast<int>(command.size());
  switch (platform::elevated_terminal()) {
    case platform::ElevatedTerminal::Sudo: {
      const std::string folder = shell_word(paths::to_utf8(context.data.app_dir));
      std::fprintf(stderr,
                   "%.*s. Запустите команду от имени администратора:\n"
                   "  sudo env BRISVANE_HOME=%s brisvane %.*s\n",
                   why_size, why.data(), folder.c_str(), command_size, command.data());
      return;
    }
    case platform::ElevatedTerminal::AdministratorConsole:
      std::fprintf(stderr,
                   "%.*s. Запустите команду в командной строке, открытой через «Запуск от имени администратора»:\n"
                   "  brisvane %.*s\n",
                   why_size, why.data(), command_size, command.data());
      return;
  }
}

// Members of a record or status object, read without trusting its shape.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) {
    return "";
  }
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

bool is_true(const Json& object, const char* key) {
  if (!object.is_object()) {
    return false;
  }
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string number_of(const Json& object, const char* key) {
  if (!object.is_object()) {
    return "?";
  }
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? dump_json(*it) : "?";
}

// Only a status with a record has "proxy_url"; without one it is exactly
// "running" and "orphaned_proxy". A hand-edited record may lack any key.
bool has_record(const Json& status) {
  return status.is_object() && status.contains("proxy_url");
}

connector::Connector connector_for(AppContext& context, Desktop& desktop) {
  return connector::Connector(context.env, context.data, *context.clock, desktop.system_proxy, desktop.is_admin);
}

std::string mode_line(const Json& record) {
  const std::string mode = text_of(record, "mode");
  const bool system_proxy = is_true(record, "system_proxy");
  const std::string port = number_of(record, "port");
  if (mode == engine::MODE_TUN) {
    return "Режим: TUN — весь трафик идёт через виртуальный адаптер";
  }
  if (system_proxy) {
    return "Режим: прокси — системный прокси направлен на 127.0.0.1:" + port;
  }
  return "Режим: прокси только для браузера — системные настройки прокси не тронуты";
}

// "pid 12" or "pid 12, 14".
std::string pids_of(const Json& pids) {
  std::string text;
  for (const Json& pid : pids.is_array() ? pids : Json::array()) {
    text += (text.empty() ? "pid " : ", ") + dump_json(pid);
  }
  return text;
}

void print_nodes(const Json& nodes) {
  if (!nodes.is_array() || nodes.empty()) {
    return;
  }
  std::printf("Узлы (%zu):\n", nodes.size());
  int number = 0;
  for (const Json& node : nodes) {
    ++number;
    std::printf("  %d. %s — %s (%s)\n", number, text::printable(text_of(node, "name")).c_str(),
                text::printable(text_of(node, "endpoint")).c_str(), text::printable(text_of(node, "protocol")).c_str());
  }
}

}  // namespace

int run_connect(AppContext& context, Desktop& desktop, Args args) {
  std::optional<std::string> country;
  std::optional<std::string> mode;
  bool browser_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      print_text(stdout, CONNECT_USAGE);
      return EXIT_RAN;
    }
    if (arg == "--browser-only") {
      browser_only = true;
    } else if ((arg == "--country" || arg == "--mode") && i + 1 < args.size()) {
      (arg == "--country" ? country : mode) = args[++i];
    } else if (arg == "--country" || arg == "--mode") {
      return usage_error("Параметру " + arg + " нужно значение", CONNECT_USAGE);
    } else {
      return usage_error("Неизвестный параметр: " + text::printable(arg), CONNECT_USAGE);
    }
  }
  if (mode && *mode != engine::MODE_PROXY && *mode != engine::MODE_TUN) {
    return usage_error("Режим бывает proxy или tun, а не " + text::printable(*mode), CONNECT_USAGE);
  }
  if (browser_only && mode == std::string(engine::MODE_TUN)) {
    return usage_error("--browser-only — это режим прокси, с --mode tun он не сочетается", CONNECT_USAGE);
  }
  if (country && (country->size() != 2 || !std::all_of(country->begin(), country->end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                  }))) {
    return usage_error("Код страны — две латинские буквы, а не " + text::printable(*country), CONNECT_USAGE);
  }

  try {
    open_data_folder(context);
    const Settings& settings = context.settings;
    const std::string chosen_mode = browser_only ? std::string(engine::MODE_PROXY) : mode.value_or(settings.mode());
    if (const std::optional<std::string> missing =
            chosen_mode == engine::MODE_TUN ? tun_rights_missing(context, desktop) : std::nullopt) {
      if (platform::tun_rights() == platform::TunRights::CapableEngine) {
        print_tun_setup_needed(*missing);
      } else {
        print_rights_needed(context, *missing, "connect --mode tun");
      }
      std::fputs("Без прав можно подключиться в режиме прокси: brisvane connect --mode proxy\n", stderr);
      return EXIT_FAILED;
    }
    const std::string chosen_country = ranker::country_code(country.value_or(settings.location()));

    state::CachedResults cached = state::load_results(context.data.cache_file);
    ranker::RankOptions rank_options;
    rank_options.prefer = settings.prefer();
    rank_options.exclude = settings.exclude();
    rank_options.country = chosen_country;
    const std::vector<Result> ranked = ranker::rank(std::move(cached.results), rank_options);
    std::vector<Node> pool;
    std::vector<const Result*> chosen;
    const std::size_t size = static_cast<std::size_t>(std::max(1, settings.top()));
    for (const Result& result : ranked) {
      if (pool.size() == size) {
        break;
      }
      try {
        pool.push_back(result.as_node());
        chosen.push_back(&result);
      } catch (const ValueError&) {
        // A cached entry whose node cannot be rebuilt is no candidate.
      }
    }
    if (pool.empty()) {
      if (chosen_country.empty()) {
        std::fputs("В кэше результатов нет живых узлов: сначала просканируйте (brisvane scan).\n", stderr);
      } else {
        std::fprintf(stderr,
                     "В кэше результатов нет живых узлов страны %s (%s): выберите другую страну или "
                     "просканируйте заново (brisvane scan).\n",
                     chosen_country.c_str(), locations::country_name(chosen_country).c_str());
      }
      return EXIT_FAILED;
    }

    connector::StartOptions options;
    options.mode = chosen_mode;
    options.system_proxy = browser_only ? connector::SystemProxyUse::Leave : connector::SystemProxyUse::Set;
    const Json record = connector_for(context, desktop).start(pool, options);

    std::printf(
        "Подключено без проверки: узлы взяты из последнего сканирования как есть, трафик через них\n"
        "сейчас не проверялся; проверенное подключение появится позже.\n");
    std::printf("%s\n", mode_line(record).c_str());
    std::printf("Прокси: http://127.0.0.1:%u (HTTP и SOCKS5)\n", static_cast<unsigned>(options.port));
    std::printf("Узлы (%zu):\n", pool.size());
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const Result& result = *chosen[i];
      const std::string where = result.country.empty() ? "страна неизвестна" : locations::country_name(result.country);
      std::printf("  %zu. %s — %s (%s, %s)\n", i + 1, text::printable(pool[i].name).c_str(),
                  text::printable(pool[i].endpoint()).c_str(), text::printable(pool[i].protocol).c_str(),
                  where.c_str());
    }
    std::printf("Отключиться: brisvane disconnect\n");
    return EXIT_RAN;
  } catch (const TunRightsMissing& e) {
    std::fprintf(stderr, "Не удалось подключиться: %s\n", text::printable(e.what()).c_str());
    return EXIT_FAILED;
  } catch (const PermissionError& e) {
    // On Linux nothing of a connection runs as root any more: an engine out
    // of reach is one an earlier root run left, which root ends; a connect
    // as root would leave root's files in the data folder again.
    print_rights_needed(context, e.what(),
                        platform::tun_rights() == platform::TunRights::CapableEngine ? "disconnect" : "connect");
    return EXIT_FAILED;
  } catch (const SystemProxyUnavailable& e) {
    std::fprintf(stderr, "Не удалось подключиться: %s (brisvane connect --browser-only).\n", e.what());
    return EXIT_FAILED;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Не удалось подключиться: %s\n", text::printable(error_text(e)).c_str());
    return EXIT_FAILED;
  }
}

int run_status(AppContext& context, Desktop& desktop, Args args) {
  bool json = false;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      print_text(stdout, STATUS_USAGE);
      return EXIT_RAN;
    }
    if (arg != "--json") {
      return usage_error("Неизвестный параметр: " + text::printable(arg), STATUS_USAGE);
    }
    json = true;
  }
  Json status;
  try {
    open_data_folder(context);
    status = connector_for(context, desktop).status();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Не удалось узнать состояние: %s\n", text::printable(error_text(e)).c_str());
    return EXIT_FAILED;
  }
  if (json) {
    // Node names come from the lists: the same JSON, with nothing in it that drives the terminal.
    std::printf("%s\n", text::printable_json(dump_json(status)).c_str());
    return EXIT_RAN;
  }
  const Json unrecorded =
      status.is_object() && status.contains("unrecorded_engines") ? status["unrecorded_engines"] : Json::array();
  if (!has_record(status) && !unrecorded.empty()) {
    std::printf(
        "Подключение без записи: работает движок этой папки (%s), но записи о подключении нет.\n"
        "brisvane disconnect погасит его и вернёт ваши настройки прокси, brisvane connect поднимет новое.\n",
        pids_of(unrecorded).c_str());
    return EXIT_RAN;
  }
  if (!has_record(status)) {
    std::printf("Не подключено.\n");
    if (const std::string orphan = number_of(status, "orphaned_proxy"); orphan != "?") {
      std::printf(
          "Системный прокси всё ещё указывает на 127.0.0.1:%s, где ничего не слушает: "
          "brisvane disconnect вернёт настройки.\n",
          orphan.c_str());
    }
    return EXIT_RAN;
  }
  const bool running = is_true(status, "running");
  const bool blocking = is_true(status, "blocking");
  const std::string pid = number_of(status, "pid");
  const std::string port = number_of(status, "port");
  const auto print_unrecorded = [&unrecorded] {
    if (!unrecorded.empty()) {
      std::printf("Кроме того, без записи работает движок этой папки (%s): brisvane disconnect погасит и его.\n",
                  pids_of(unrecorded).c_str());
    }
  };
  if (!running) {
    std::printf(
        "Подключение не работает: движок (pid %s) не отвечает на порту 127.0.0.1:%s.\n"
        "brisvane connect поднимет новое, brisvane disconnect снимет это и вернёт настройки прокси.\n",
        pid.c_str(), port.c_str());
    print_unrecorded();
    return EXIT_RAN;
  }
  if (blocking) {
    std::printf("Интернет перекрыт: живых узлов не было, работает блокировка, чтобы не выдать настоящий IP.\n");
  } else {
    std::printf("Подключено.\n");
  }
  std::printf("%s\n", mode_line(status).c_str());
  std::printf("Прокси: %s\n", text::printable(text_of(status, "proxy_url")).c_str());
  if (is_true(status, "second_hop")) {
    std::printf("Двойная защита: трафик идёт через второе звено WireGuard\n");
  }
  print_nodes(status.contains("nodes") ? status["nodes"] : Json::array());
  if (status.contains("started_at") && status["started_at"].is_number()) {
    const double started = status["started_at"].get<double>();
    const std::tm local = platform::local_time(static_cast<std::time_t>(started));
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    const double minutes = std::max(0.0, (context.clock->wall_seconds() - started) / 60.0);
    std::printf("Движок: pid %s, запущен %s (%.0f мин назад)\n", pid.c_str(), when, std::floor(minutes));
  }
  print_unrecorded();
  return EXIT_RAN;
}

int run_disconnect(AppContext& context, Desktop& desktop, Args args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      print_text(stdout, DISCONNECT_USAGE);
      return EXIT_RAN;
    }
    return usage_error("Неизвестный параметр: " + text::printable(arg), DISCONNECT_USAGE);
  }
  try {
    open_data_folder(context);
    // Told from what the stop did under the connector's lock: a status read
    // before it may be of a start that another process was making.
    const connector::Stopped stopped = connector_for(context, desktop).stop();
    if (!stopped) {
      std::printf("Нечего отключать: подключения нет.\n");
      return EXIT_RAN;
    }
    if (stopped.connection) {
      std::printf(stopped.gave_back_proxy ? "Отключено; системный прокси возвращён к вашим настройкам.\n"
                                          : "Отключено.\n");
    }
    if (!stopped.unrecorded.empty()) {
      std::printf("Погашен движок без записи о подключении (%s).\n", pids_of(Json(stopped.unrecorded)).c_str());
    }
    if (stopped.released_proxy) {
      const unsigned port = *stopped.released_proxy;
      if (stopped.gave_back_proxy) {
        std::printf("Системный прокси, оставшийся на 127.0.0.1:%u, возвращён к вашим настройкам.\n", port);
      } else {
        std::printf("Снят системный прокси, оставшийся на 127.0.0.1:%u.\n", port);
      }
    }
    return EXIT_RAN;
  } catch (const PermissionError& e) {
    print_rights_needed(context, e.what(), "disconnect");
    return EXIT_FAILED;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Не удалось отключиться: %s\n", text::printable(error_text(e)).c_str());
    return EXIT_FAILED;
  }
}

}  // namespace brisvane::cli
