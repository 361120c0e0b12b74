// brisvane watch: connects (or takes over the connection that runs) and
// keeps it in the foreground: the health watch, and the scheduler when
// automatic updating is on, each event printed with its time, until Ctrl-C,
// which disconnects and gives the user's proxy back. A second Ctrl-C ends
// at once; the next start repairs what it left.

#include "app/cli/commands.h"
#include "app/cli/connection_choice.h"
#include "app/cli/supervision_kit.h"
#include "app/cli/usage.h"
#include "async/cancelled.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/interrupt.h"
#include "supervision/auto_rescan.h"
#include "supervision/health_watch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace brisvane::cli {

namespace {

// The check period and the local proxy port are written out in this text, while run_watch() takes
// the period from desktop.watch_interval; a change there has to be made here too.
constexpr std::string_view WATCH_USAGE =
    "Использование: brisvane watch [--country CC] [--mode proxy|tun] [--browser-only]\n"
    "\n"
    "Подключается, как brisvane connect, и следит за подключением, пока не нажат Ctrl-C:\n"
    "раз в 20 секунд проверяет трафик, при отказе или мерцании пула переходит на другие\n"
    "узлы, а если живых нет — перекрывает интернет (настройка «kill_switch») или\n"
    "отключается. С настройкой «auto_rescan» ещё и пересканирует узлы по расписанию\n"
    "(«interval»). Уже работающее подключение этой папки не пересоздаётся: слежка\n"
    "начинается с него. Ctrl-C отключает и возвращает ваши настройки прокси.\n"
    "\n"
    "  --country CC     только узлы страны CC (код из двух букв)\n"
    "  --mode proxy     режим прокси: системный прокси направляется на 127.0.0.1:12080\n"
    "  --mode tun       режим TUN: весь трафик через виртуальный адаптер\n"
    "  --browser-only   режим прокси только для браузера: системные настройки не меняются\n"
    "  --help           показать эту справку\n";

// The order of the tests matters: fields are looked up only once `status` is known to be an
// object. A status with "running" true but no "proxy_url" gives false.
bool is_running(const Json& status) {
  return status.is_object() && status.contains("proxy_url") && status.value("running", false) == true;
}

// Blocks until `stop` is requested.
void wait_for(const std::stop_token& stop) {
  // Both objects are local, so no other code can notify them. The predicate is constantly false,
  // which sends a spurious wakeup back to sleep and leaves the stop token as the one way out. If
  // the stop was requested before the call, the wait returns at once.
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait(lock, stop, [] { return false; });
}

// The end of a watch: the connection taken down, the user's proxy given back.
int disconnect(SupervisionKit& kit) {
  // The last change: whatever the watch made, nothing else changes it now.
  const std::optional<supervision::ChangeLock::Hold> turn = kit.changes.hold();
  const connector::Stopped stopped = kit.connector.stop();
  // The proxy is mentioned only when stop() reports that it was given back. Either way the result
  // is EXIT_RAN: ending a watch with Ctrl-C is a normal end, not a failure.
  std::printf(stopped.gave_back_proxy ? "Отключено; системный прокси возвращён к вашим настройкам.\n" : "Отключено.\n");
  return EXIT_RAN;
}

}  // namespace

// Each preparatory step can end the command with its own exit code before anything is connected.
// Past the argument check, an exception that nothing handles on the way becomes the exit code of
// report_connection_failure().
int run_watch(AppContext& context, Desktop& desktop, Args args) {
  ConnectionOptions options;
  if (const std::optional<int> ended = read_connection_options(args, WATCH_USAGE, options)) {
    return *ended;
  }
  // Before any thread starts, so that every thread leaves the interrupt to it.
  std::stop_source stop;
  // Stands outside the try block, so it stays in place during disconnect() and in the catch
  // handler. It is declared after `stop`, which therefore outlives it.
  const platform::InterruptStop interrupt(stop,
                                          [] { std::fputs("отключаюсь... (ещё раз Ctrl-C — выйти сразу)\n", stderr); });
  try {
    // Has to come before the first use of context.settings, which holds only defaults until this
    // call replaces them.
    open_data_folder(context);
    ConnectionChoice choice;
    if (const std::optional<int> ended = choose_connection(context, desktop, options, "watch", choice)) {
      return *ended;
    }
    const Settings& settings = context.settings;
    // Parsed before anything connects: an unreadable interval is the user's to mend.
    const std::optional<int> interval_s =
        settings.auto_rescan() ? std::optional<int>(supervision::parse_interval(settings.interval())) : std::nullopt;
    // Declared before `watch` and `rescan`, which are built on kit.watchdog. Locals are destroyed
    // in reverse order, so the watchdog outlives both, also when an exception unwinds the block.
    SupervisionKit kit(context, desktop);
    const supervision::EventCb on_event = print_events(*context.clock, true);
    // Clamped while still signed: a setting of 0 or -5 becomes 1, whereas casting -5 directly
    // would give an enormous count.
    const std::size_t top = static_cast<std::size_t>(std::max(1, settings.top()));
    const std::optional<supervision::HopProfile> hop = active_second_hop(context, choice.country);

    // Three cases follow: a running connection is adopted, an empty result cache ends the command,
    // and otherwise a new connection is made. The chosen mode and browser-only flag go into the
    // request of the last case alone; the watch options carry neither.
    const Json status = kit.connector.status();
    if (is_running(status)) {
      std::printf(status.value("blocking", false) == true
                      ? "Интернет перекрыт блокировкой: живых узлов не было. Слежу и ищу живые узлы.\n"
                      : "Подключение уже работает — слежу за ним.\n");
      print_connection(status);
    } else if (!has_live_results(context)) {
      std::fputs("В кэше результатов нет живых узлов: сначала просканируйте (brisvane scan).\n", stderr);
      return EXIT_FAILED;
    } else {
      supervision::ConnectRequest request;
      request.top = top;
      request.prefer = settings.prefer();
      request.exclude = settings.exclude();
      request.mode = choice.mode;
      request.system_proxy = choice.browser_only ? connector::SystemProxyUse::Leave : connector::SystemProxyUse::Set;
      request.on_event = on_event;
      request.country = choice.country;
      request.second_hop = hop;
      std::printf("Подключаюсь: проверяю, что трафик идёт через узлы...\n");
      // Connecting may take a while, and stdout is often fully buffered when it is not a terminal,
      // so without the flush the line could appear only after the wait.
      std::fflush(stdout);
      std::optional<Json> record;
      try {
        // Cancelled derives from std::exception, so without the inner handler a Ctrl-C at this
        // point would reach the outer one and be reported as a failed connection.
        record = kit.watchdog.connect_verified(request, stop.get_token());
      } catch (const async::Cancelled&) {
        // Interrupted before a connection stood: none is left behind.
        return disconnect(kit);
      }
      std::printf("Подключено: трафик дважды прошёл через пул из %zu узлов%s.\n", (*record)["nodes"].size(),
                  hop ? " и второй туннель" : "");
      print_connection(*record);
    }

    // The node count, preferences, exclusions, country and second hop match those of the connect
    // request, and the rescan below gets them too. A new selection rule has to be passed in all
    // three places, or a later switch of nodes would go by other rules than the first connection.
    supervision::WatchOptions watch_options;
    watch_options.interval = desktop.watch_interval;
    watch_options.top = top;
    watch_options.prefer = settings.prefer();
    watch_options.exclude = settings.exclude();
    watch_options.on_event = on_event;
    watch_options.country = choice.country;
    watch_options.kill_switch = settings.kill_switch();
    supervision::HealthWatch watch(kit.watchdog, watch_options);
    watch.set_second_hop(hop);
    std::unique_ptr<supervision::AutoRescan> rescan;
    // `interval_s` is empty when automatic rescanning is off; `rescan` then stays null, and the
    // start, the message and the stop below depend on that.
    if (interval_s) {
      supervision::RescanOptions rescan_options;
      rescan_options.interval_s = *interval_s;
      rescan_options.top = top;
      rescan_options.prefer = settings.prefer();
      rescan_options.exclude = settings.exclude();
      rescan_options.on_event = on_event;
      rescan_options.country = choice.country;
      rescan_options.discover = settings.discover();
      rescan = std::make_unique<supervision::AutoRescan>(kit.watchdog, rescan_options);
      rescan->set_second_hop(hop);
    }
    watch.start();
    if (rescan) {
      rescan->start();
    }
    std::printf("Слежу за подключением%s; Ctrl-C — отключиться.\n", rescan ? " и пересканирую узлы по расписанию" : "");
    std::fflush(stdout);

    // A Ctrl-C that came during the start-up above is not lost: the token already carries the
    // request, so this returns immediately and the shutdown follows.
    wait_for(stop.get_token());

    // Stopped in the reverse order of starting, and both before disconnect() takes down the
    // connection they work on.
    if (rescan) {
      rescan->stop();
    }
    watch.stop();
    return disconnect(kit);
  } catch (const std::exception& e) {
    // Unwinding has already destroyed `rescan`, `watch` and `kit` here, so the report can draw
    // only on `context` and the exception.
    return report_connection_failure(context, e, "watch");
  }
}

}  // namespace brisvane::cli
