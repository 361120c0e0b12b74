// The command line shared by `brisvane` and the lab's `brisvane-lab`: the
// table of commands, the help, and the dispatch.

#include "app/cli/command_line.h"

#include "app/cli/commands.h"
#include "app/cli/tun_setup.h"
#include "core/paths.h"
#include "core/text.h"

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::cli {

namespace {

// Turns the argument list into one handler call. The dispatcher answers help requests first, then
// the one command kept out of the table, then searches the table by exact name; the handler's
// return value becomes the result. Help and dispatch read the same table, so a new row is both
// listed and runnable. A row must fill one of the two handlers: the second wins if set, and
// calling an empty std::function throws std::bad_function_call.
struct Command {
  std::string_view name;
  std::string_view usage;
  std::string_view summary;
  std::function<int(AppContext&, Args)> run;
  // Commands that act on the desktop's connection instead.
  std::function<int(AppContext&, Desktop&, Args)> run_on_desktop{};
};

const std::vector<Command>& commands() {
  // Built on the first call and kept for the process's life, so the returned reference stays
  // valid. Rows print in this order. Where a row has nullptr, the desktop handler follows it.
  static const std::vector<Command> TABLE = {
      {"parse", "parse [ФАЙЛ|-] [--source ТЕКСТ]",
       "разобрать текст подписки и вывести узлы, по одному JSON-объекту в строке", run_parse},
      {"fetch", "fetch [URL...]", "скачать источники (по умолчанию из sources.txt) и вывести число узлов каждого",
       run_fetch},
      {"discover", "discover [--force]", "найти новые источники (или взять найденные за последние сутки)",
       run_discover},
      {"setup", "setup [--tun]",
       "скачать и проверить движок sing-box и вывести его версию (--tun: и копию для режима TUN)", nullptr, run_setup},
      {"scan", "scan [--quick] [--limit N]",
       "проверить узлы из источников и сохранить результаты (--quick: только живые из кеша)", run_scan},
      {"best", "best [--country КОД] [--top N]", "лучшие узлы из результатов, в порядке подключения", run_best},
      {"config", "config batch|proxy|tun|blocking", "вывести конфигурацию движка для узлов списка (или блокирующую)",
       run_config},
      {"second-hop", "second-hop import|warp|show|off",
       "второе звено WireGuard: импорт конфига, регистрация WARP, просмотр, удаление", run_second_hop},
      {"connect", "connect [--country CC] [--mode M]",
       "подключиться через лучшие узлы последнего сканирования, проверив трафик", nullptr, run_connect},
      {"watch", "watch [--country CC] [--mode M]",
       "подключиться и следить за подключением до Ctrl-C: замена узлов, блокировка", nullptr, run_watch},
      {"status", "status [--json]", "показать состояние подключения", nullptr, run_status},
      {"disconnect", "disconnect", "отключиться и вернуть настройки прокси", nullptr, run_disconnect},
  };
  return TABLE;
}

// Column width in characters, not counting the two-space indent.
constexpr std::size_t USAGE_WIDTH = 36;

void print_help(std::FILE* out, const AppContext& context) {
  std::fputs("brisvane — поиск работающего бесплатного прокси среди публичных подписок.\n\n", out);
  std::fputs("Использование: brisvane КОМАНДА [ПАРАМЕТРЫ]\n\nКоманды:\n", out);
  for (const Command& command : commands()) {
    // Pad by characters, not bytes: the usage texts are partly Cyrillic.
    std::size_t characters = 0;
    for (char c : command.usage) {
      // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts code points. "parse
      // [ФАЙЛ|-] [--source ТЕКСТ]" is 40 bytes but 31 characters, so it gets 5 spaces.
      characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    // The comparison comes first because the subtraction is unsigned and would wrap; a usage of 36
    // characters or more still gets one space.
    const std::string padding(characters < USAGE_WIDTH ? USAGE_WIDTH - characters : 1, ' ');
    // The precision passed to %.*s is a byte count, so it takes size() and not the character
    // count.
    std::fprintf(out, "  %.*s%s%.*s\n", static_cast<int>(command.usage.size()), command.usage.data(), padding.c_str(),
                 static_cast<int>(command.summary.size()), command.summary.data());
  }
  std::fprintf(out, "\nПапка данных: %s (задаётся переменной BRISVANE_HOME).\n",
               paths::to_utf8(context.data.app_dir).c_str());
}

}  // namespace

int run_command_line(AppContext& context, Desktop& desktop, const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_help(stdout, context);
    return EXIT_RAN;
  }
  // Not in the help: what `setup --tun` runs with the rights.
  if (args[0] == INSTALL_TUN_ENGINE_COMMAND) {
    return run_install_tun_engine(context, Args(args).subspan(1));
  }
  for (const Command& command : commands()) {
    if (args[0] == command.name) {
      // Drops the command name; args is known to be non-empty here, so subspan(1) is valid.
      const Args rest = Args(args).subspan(1);
      return command.run_on_desktop ? command.run_on_desktop(context, desktop, rest) : command.run(context, rest);
    }
  }
  // The name is raw user input, so it goes through printable() before reaching the terminal.
  std::fprintf(stderr, "Неизвестная команда: %s\n\n", text::printable(args[0]).c_str());
  // Here the help goes to stderr, leaving stdout empty for a calling script.
  print_help(stderr, context);
  return EXIT_USAGE;
}

}  // namespace brisvane::cli
