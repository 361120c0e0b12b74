// brisvane connect, status and disconnect: the working connection from the
// command line. connect is the verified connect: it reports success only
// once traffic has passed twice through the pool, and tries further pools
// before it gives up. The engine it starts outlives the command (the guard
// is the desktop application's), and status and disconnect find it through
// the session record, and this folder's engines that no record names as
// well.

#include "app/cli/commands.h"
#include "app/cli/connection_choice.h"
#include "app/cli/supervision_kit.h"
#include "app/cli/tun_setup.h"
#include "app/cli/usage.h"
#include "async/cancelled.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/models.h"
#include "core/paths.h"
#include "core/state.h"
#include "core/text.h"
#include "engine/config.h"
#include "engine/connector.h"
#include "platform/elevation.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/tun_rights.h"
#include "supervision/locations.h"
#include "supervision/ranker.h"
#include "supervision/watchdog.h"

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

// read_connection_options gets this text as a parameter and parses the options itself, so a new
// option has to be added in both places.
constexpr std::string_view CONNECT_USAGE =
    "Использование: brisvane connect [--country CC] [--mode proxy|tun] [--browser-only]\n"
    "\n"
    "Подключается через пул лучших узлов последнего сканирования (results.json) и сообщает\n"
    "об успехе, только когда трафик дважды прошёл через пул; иначе пробует следующие узлы\n"
    "(до трёх пулов) и снимает подключение. Размер пула — настройка «top», страна по\n"
    "умолчанию — «location», режим — «mode» из settings.json.\n"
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
  // Plain words stay as they are, which keeps the suggested command readable. An empty text is
  // quoted as '' because otherwise the shell would drop it as an argument.
  if (!text.empty() && text.find_first_of(" \t'\"$`\\!*?[]{}()<>|&;#~") == std::string::npos) {
    return text;
  }
  std::string quoted = "'";
  for (const char c : text) {
    // Nothing can be escaped inside single quotes, so each quote in the text closes the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The elevated relaunch is the desktop application's; here the user is told
// how to run the command with the rights.
void print_rights_needed(const AppContext& context, std::string_view why, std::string_view command) {
  // The views need not be zero-terminated; their lengths go to printf as the int that "%.*s"
  // takes.
  const auto why_size = static_cast<int>(why.size());
  const auto command_size = static_cast<int>(command.size());
  switch (platform::elevated_terminal()) {
    case platform::ElevatedTerminal::Sudo: {
      // sudo commonly resets the environment and may change the home folder. Naming the data
      // folder outright makes the elevated command work on the same records as this one.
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
  // A missing member, a member of another type and a value that is no object all read as "", so a
  // damaged record prints blanks instead of throwing.
  if (!object.is_object()) {
    return "";
  }
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a JSON true counts; 1 or "true" reads as false.
bool is_true(const Json& object, const char* key) {
  if (!object.is_object()) {
    return false;
  }
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// "?" stands for a number that is not there. It is printed as it is, and run_status also compares
// against it to learn whether "orphaned_proxy" holds a port.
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

// For status and disconnect, which act on the connector directly. connect goes through the
// watchdog of a SupervisionKit instead, for the verification and the further pools.
connector::Connector connector_for(AppContext& context, Desktop& desktop) {
  return connector::Connector(context.env, context.data, *context.clock, desktop.system_proxy, desktop.is_admin);
}

// Takes a record or a status, as both carry these members. TUN is tested first, so its line does
// not depend on "system_proxy"; a missing or unknown mode is described as a proxy.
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
  // The conditional yields a Json of its own, which the range-for keeps alive for the whole loop.
  // Anything but an array gives no rounds and an empty text.
  for (const Json& pid : pids.is_array() ? pids : Json::array()) {
    text += (text.empty() ? "pid " : ", ") + dump_json(pid);
  }
  return text;
}

void print_nodes(const Json& nodes) {
  // With no nodes even the heading is left out, so callers can pass an empty array for a record
  // that lacks them.
  if (!nodes.is_array() || nodes.empty()) {
    return;
  }
  std::printf("Узлы (%zu):\n", nodes.size());
  int number = 0;
  for (const Json& node : nodes) {
    ++number;
    // Names and endpoints originate in node lists, so each goes through printable before it
    // reaches the terminal.
    std::printf("  %d. %s — %s (%s)\n", number, text::printable(text_of(node, "name")).c_str(),
                text::printable(text_of(node, "endpoint")).c_str(), text::printable(text_of(node, "protocol")).c_str());
  }
}

}  // namespace

// No value means carry on; a value is the exit code, with the message already printed. `options`
// may be half filled in that case and should not be used.
std::optional<int> read_connection_options(Args args, std::string_view usage, ConnectionOptions& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Arguments are handled from left to right: an unknown option before --help still ends in a
    // usage error, and "--country --help" takes --help as the country.
    if (arg == "--help" || arg == "-h") {
      print_text(stdout, usage);
      return EXIT_RAN;
    }
    if (arg == "--browser-only") {
      options.browser_only = true;
    } else if ((arg == "--country" || arg == "--mode") && i + 1 < args.size()) {
      (arg == "--country" ? options.country : options.mode) = args[++i];
    } else if (arg == "--country" || arg == "--mode") {
      // The branch above takes these two options whenever an argument follows, so this one is left
      // with the case of the option standing last.
      return usage_error("Параметру " + arg + " нужно значение", usage);
    } else {
      return usage_error("Неизвестный параметр: " + text::printable(arg), usage);
    }
  }
  // The values are checked after the loop, so the order of the options does not matter and, of a
  // repeated option, the last value is the one judged.
  const std::optional<std::string>& mode = options.mode;
  if (mode && *mode != engine::MODE_PROXY && *mode != engine::MODE_TUN) {
    return usage_error("Режим бывает proxy или tun, а не " + text::printable(*mode), usage);
  }
  // An unset mode does not equal "tun", so --browser-only alone passes here even when the settings
  // say TUN; choose_connection then overrides them.
  if (options.browser_only && mode == std::string(engine::MODE_TUN)) {
    return usage_error("--browser-only — это режим прокси, с --mode tun он не сочетается", usage);
  }
  const std::optional<std::string>& country = options.country;
  // Plain ASCII ranges do not depend on the locale. The size is in bytes, so a single Cyrillic
  // letter in UTF-8 has the right length but fails the letter test; "de" and "DE" both pass.
  if (country && (country->size() != 2 || !std::all_of(country->begin(), country->end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                  }))) {
    return usage_error("Код страны — две латинские буквы, а не " + text::printable(*country), usage);
  }
  return std::nullopt;
}

// Turns what was typed into a complete choice: an option wins over its setting. As in
// read_connection_options, a returned code ends the command; `country` is not set then.
std::optional<int> choose_connection(AppContext& context, Desktop& desktop, const ConnectionOptions& options,
                                     std::string_view command, ConnectionChoice& choice) {
  const Settings& settings = context.settings;
  choice.browser_only = options.browser_only;
  // --browser-only forces proxy mode, whatever the settings hold.
  choice.mode = options.browser_only ? std::string(engine::MODE_PROXY) : options.mode.value_or(settings.mode());
  // The rights are looked up for TUN alone, so a proxy connection never fails over them.
  if (const std::optional<std::string> missing =
          choice.mode == engine::MODE_TUN ? tun_rights_missing(context, desktop) : std::nullopt) {
    // The remedy depends on the platform: where the engine file itself carries the rights, a
    // one-time setup grants them; elsewhere the command has to be run elevated.
    if (platform::tun_rights() == platform::TunRights::CapableEngine) {
      print_tun_setup_needed(*missing);
    } else {
      // The mode is spelled out since TUN may have come from the settings and not from the command
      // line.
      print_rights_needed(context, *missing, std::string(command) + " --mode tun");
    }
    std::fprintf(stderr, "Без прав можно подключиться в режиме прокси: brisvane %.*s --mode proxy\n",
                 static_cast<int>(command.size()), command.data());
    return EXIT_FAILED;
  }
  // An empty country leaves the choice automatic. The typed code may be in lower case, and this
  // brings it to the upper-case form that ConnectionChoice promises.
  choice.country = ranker::country_code(options.country.value_or(settings.location()));
  return std::nullopt;
}

void print_connection(const Json& record) {
  std::printf("%s\n", mode_line(record).c_str());
  std::printf("Прокси: http://127.0.0.1:%s (HTTP и SOCKS5)\n", number_of(record, "port").c_str());
  if (is_true(record, "second_hop")) {
    std::printf("Двойная защита: трафик идёт через второе звено WireGuard\n");
  }
  // The key is tested first because operator[] on a const object must not be given a key that is
  // missing.
  print_nodes(record.is_object() && record.contains("nodes") ? record["nodes"] : Json::array());
}

// The callback keeps a reference to the clock, so the clock has to outlive whatever holds the
// callback.
supervision::EventCb print_events(Clock& clock, bool timed) {
  return [&clock, timed](const std::string& /*kind*/, const std::string& message) {
    std::string line = text::printable(message);
    if (timed) {
      const std::tm local = platform::local_time(static_cast<std::time_t>(clock.wall_seconds()));
      // The time takes eight characters and the terminating zero, which fits.
      char when[16];
      std::strftime(when, sizeof when, "%H:%M:%S", &local);
      line = std::string(when) + "  " + line;
    }
    std::printf("%s\n", line.c_str());
    // Into a pipe or file, output is buffered in blocks; the flush lets each event be seen when it
    // happens.
    std::fflush(stdout);
  };
}

// The first matching type decides. TunRightsMissing is tested ahead of PermissionError so that it
// does not get the advice to run elevated, and the general case comes last.
int report_connection_failure(const AppContext& context, const std::exception& e, std::string_view command) {
  if (dynamic_cast<const TunRightsMissing*>(&e) != nullptr) {
    std::fprintf(stderr, "Не удалось подключиться: %s\n", text::printable(e.what()).c_str());
  } else if (dynamic_cast<const PermissionError*>(&e) != nullptr) {
    // On Linux nothing of a connection runs as root any more: an engine out
    // of reach is one an earlier root run left, which root ends; a connect
    // as root would leave root's files in the data folder again.
    print_rights_needed(context, e.what(),
                        platform::tun_rights() == platform::TunRights::CapableEngine ? "disconnect" : command);
  } else if (dynamic_cast<const SystemProxyUnavailable*>(&e) != nullptr) {
    std::fprintf(stderr, "Не удалось подключиться: %s (brisvane %.*s --browser-only).\n", e.what(),
                 static_cast<int>(command.size()), command.data());
  } else if (dynamic_cast<const ConnectionFailed*>(&e) != nullptr) {
    // The hint names the scan because fresh results give the next attempt other nodes to choose
    // from.
    std::fprintf(stderr, "Не удалось подключиться: %s (brisvane scan).\n", text::printable(e.what()).c_str());
  } else {
    std::fprintf(stderr, "Не удалось подключиться: %s\n", text::printable(error_text(e)).c_str());
  }
  return EXIT_FAILED;
}

bool has_live_results(const AppContext& context) {
  ranker::RankOptions options;
  // The same exclusions go into the connect request, so nodes that the connection would have to
  // skip do not count as live. The country is left out: a cache with nodes of other countries
  // alone still answers true.
  options.exclude = context.settings.exclude();
  return !ranker::rank(state::load_results(context.data.cache_file).results, options).empty();
}

// The order is fixed: options, interrupt handling, data folder, choice, live results, and only
// then the kit that can start an engine. Each early return therefore leaves any existing
// connection as it was.
int run_connect(AppContext& context, Desktop& desktop, Args args) {
  ConnectionOptions options;
  if (const std::optional<int> ended = read_connection_options(args, CONNECT_USAGE, options)) {
    return *ended;
  }
  // Before any thread starts, so that every thread leaves the interrupt to it.
  std::stop_source stop;
  // `stop` is declared first and so outlives this object. Both stand outside the try block because
  // the handler for a cancelled connect still asks which signal arrived.
  const platform::InterruptStop interrupt(stop, [] { std::fputs("прерываю подключение...\n", stderr); });
  try {
    // Comes before choose_connection, which requires an open data folder, and before the results
    // cache is read.
    open_data_folder(context);
    ConnectionChoice choice;
    if (const std::optional<int> ended = choose_connection(context, desktop, options, "connect", choice)) {
      return *ended;
    }
    if (!has_live_results(context)) {
      std::fputs("В кэше результатов нет живых узлов: сначала просканируйте (brisvane scan).\n", stderr);
      return EXIT_FAILED;
    }
    // Local to the try block: when the connect throws, the kit is destroyed before a handler
    // prints its message.
    SupervisionKit kit(context, desktop);
    supervision::ConnectRequest request;
    // The setting is raised to at least 1 while still signed; a negative number cast straight to
    // size_t would ask for an enormous pool.
    request.top = static_cast<std::size_t>(std::max(1, context.settings.top()));
    request.prefer = context.settings.prefer();
    request.exclude = context.settings.exclude();
    request.mode = choice.mode;
    // Leave is what makes the connection browser-only: the mode is still proxy, but the desktop's
    // settings stay untouched.
    request.system_proxy = choice.browser_only ? connector::SystemProxyUse::Leave : connector::SystemProxyUse::Set;
    request.on_event = print_events(*context.clock, false);
    request.country = choice.country;
    // Looked up for the country just chosen. Without a value the connection has a single hop, and
    // the success message leaves out the second tunnel.
    request.second_hop = active_second_hop(context, choice.country);
    std::printf("Подключаюсь: проверяю, что трафик идёт через узлы...\n");
    // The next call may take long, so this line is pushed out before it.
    std::fflush(stdout);
    // Blocks until traffic has been verified. A failure or an interrupt arrives as an exception,
    // so the lines after this one can report success without a further test.
    const Json record = kit.watchdog.connect_verified(request, stop.get_token());
    std::printf("Подключено: трафик дважды прошёл через пул из %zu узлов%s.\n", record["nodes"].size(),
                request.second_hop ? " и второй туннель" : "");
    print_connection(record);
    std::printf("Отключиться: brisvane disconnect\n");
    return EXIT_RAN;
  } catch (const async::Cancelled&) {
    // Handled ahead of std::exception, so an interrupt is not reported as a failed connection.
    // What is left running is not claimed here; the user is sent to status.
    std::fputs("Подключение прервано; его состояние покажет brisvane status.\n", stderr);
    // The shell convention for a command ended by a signal: SIGINT, number 2, gives 130.
    return 128 + interrupt.signal_number();
  } catch (const std::exception& e) {
    return report_connection_failure(context, e, "connect");
  }
}

// Every state that could be read exits with 0, including "not connected" and a dead engine; 1
// means that the state could not be read. A script that has to tell the states apart needs --json.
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
  // Declared outside the try block so that it catches failures of reading alone, with all the
  // printing after it.
  Json status;
  try {
    open_data_folder(context);
    status = connector_for(context, desktop).status();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Не удалось узнать состояние: %s\n", text::printable(error_text(e)).c_str());
    return EXIT_FAILED;
  }
  // Answered before any interpretation, so the JSON carries the members as the connector gave
  // them.
  if (json) {
    // Node names come from the lists: the same JSON, with nothing in it that drives the terminal.
    std::printf("%s\n", text::printable_json(dump_json(status)).c_str());
    return EXIT_RAN;
  }
  // A missing member becomes an empty array, which lets the checks below ask just for empty().
  const Json unrecorded =
      status.is_object() && status.contains("unrecorded_engines") ? status["unrecorded_engines"] : Json::array();
  // Has to precede the plain "no record" branch, which would otherwise say that nothing is
  // connected while an engine of this folder is running.
  if (!has_record(status) && !unrecorded.empty()) {
    std::printf(
        "Подключение без записи: работает движок этой папки (%s), но записи о подключении нет.\n"
        "brisvane disconnect погасит его и вернёт ваши настройки прокси, brisvane connect поднимет новое.\n",
        pids_of(unrecorded).c_str());
    return EXIT_RAN;
  }
  if (!has_record(status)) {
    std::printf("Не подключено.\n");
    // number_of gives "?" when the member is absent or null, and then there is no leftover proxy
    // to mention.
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
  // Shared by the two ways out for a recorded connection, working or not, since stray engines can
  // exist beside either.
  const auto print_unrecorded = [&unrecorded] {
    if (!unrecorded.empty()) {
      std::printf("Кроме того, без записи работает движок этой папки (%s): brisvane disconnect погасит и его.\n",
                  pids_of(unrecorded).c_str());
    }
  };
  // Tested before `blocking`: a record of a blocking engine that no longer answers must not be
  // told as the internet being held shut.
  if (!running) {
    std::printf(
        "Подключение не работает: движок (pid %s) не отвечает на порту 127.0.0.1:%s.\n"
        "brisvane connect поднимет новое, brisvane disconnect снимет это и вернёт настройки прокси.\n",
        pid.c_str(), port.c_str());
    print_unrecorded();
    return EXIT_RAN;
  }
  // Only the headline differs. A blocking engine also has a mode, a proxy address and a process,
  // so the lines below serve both.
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
  // The line about the engine is left out when the record holds no numeric start time, as a
  // hand-edited one may not.
  if (status.contains("started_at") && status["started_at"].is_number()) {
    const double started = status["started_at"].get<double>();
    const std::tm local = platform::local_time(static_cast<std::time_t>(started));
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    // A clock set back since the start would give a negative age, shown as 0 instead. The floor
    // counts whole minutes: 119 seconds are 1.98 minutes and print as 1, where "%.0f" alone would
    // round to 2.
    const double minutes = std::max(0.0, (context.clock->wall_seconds() - started) / 60.0);
    std::printf("Движок: pid %s, запущен %s (%.0f мин назад)\n", pid.c_str(), when, std::floor(minutes));
  }
  print_unrecorded();
  return EXIT_RAN;
}

// Stops the engine and restores the proxy in one call of the connector, then words the result from
// the returned Stopped without asking for the status again.
int run_disconnect(AppContext& context, Desktop& desktop, Args args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      print_text(stdout, DISCONNECT_USAGE);
      return EXIT_RAN;
    }
    // No option but help exists, so the first argument settles the matter and the loop never
    // reaches a second one.
    return usage_error("Неизвестный параметр: " + text::printable(arg), DISCONNECT_USAGE);
  }
  try {
    open_data_folder(context);
    // Told from what the stop did under the connector's lock: a status read
    // before it may be of a start that another process was making.
    const connector::Stopped stopped = connector_for(context, desktop).stop();
    // Having nothing to stop is a success, so the command can be repeated without an error.
    if (!stopped) {
      std::printf("Нечего отключать: подключения нет.\n");
      return EXIT_RAN;
    }
    // The three reports are independent and may come together: a recorded connection and a stray
    // engine stopped in one go print a line each.
    if (stopped.connection) {
      std::printf(stopped.gave_back_proxy ? "Отключено; системный прокси возвращён к вашим настройкам.\n"
                                          : "Отключено.\n");
    }
    if (!stopped.unrecorded.empty()) {
      // The list is wrapped as a JSON array because pids_of takes the same form that the status
      // carries.
      std::printf("Погашен движок без записи о подключении (%s).\n", pids_of(Json(stopped.unrecorded)).c_str());
    }
    // Set when a system proxy left on a dead port was taken away; it holds that port.
    if (stopped.released_proxy) {
      const unsigned port = *stopped.released_proxy;
      // Separates giving back the user's earlier settings from merely removing the leftover proxy,
      // so the message does not promise a restoration that did not take place.
      if (stopped.gave_back_proxy) {
        std::printf("Системный прокси, оставшийся на 127.0.0.1:%u, возвращён к вашим настройкам.\n", port);
      } else {
        std::printf("Снят системный прокси, оставшийся на 127.0.0.1:%u.\n", port);
      }
    }
    return EXIT_RAN;
  } catch (const PermissionError& e) {
    // C++ takes the first handler that matches, so this one stands before the general one. It has
    // its own wording because report_connection_failure speaks of a failed connect.
    print_rights_needed(context, e.what(), "disconnect");
    return EXIT_FAILED;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Не удалось отключиться: %s\n", text::printable(error_text(e)).c_str());
    return EXIT_FAILED;
  }
}

}  // namespace brisvane::cli
