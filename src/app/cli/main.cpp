// brisvane: the command-line front end.

#include "app/cli/commands.h"
#include "core/paths.h"

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Command {
  std::string_view name;
  std::string_view usage;
  std::string_view summary;
  std::function<int(brisvane::cli::Args)> run;
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"parse", "parse [ФАЙЛ|-] [--source ТЕКСТ]",
       "разобрать текст подписки и вывести узлы, по одному JSON-объекту в строке", brisvane::cli::run_parse},
      {"fetch", "fetch [URL...]", "скачать источники (по умолчанию из sources.txt) и вывести число узлов каждого",
       brisvane::cli::run_fetch},
      {"discover", "discover [--force]", "найти новые источники (или взять найденные за последние сутки)",
       brisvane::cli::run_discover},
  };
  return table;
}

constexpr std::size_t USAGE_WIDTH = 36;

void print_help(std::FILE* out) {
  std::fputs("brisvane — поиск работающего бесплатного прокси среди публичных подписок.\n\n", out);
  std::fputs("Использование: brisvane КОМАНДА [ПАРАМЕТРЫ]\n\nКоманды:\n", out);
  for (const Command& command : commands()) {
    // Pad by characters, not bytes: the usage texts are partly Cyrillic.
    std::size_t characters = 0;
    for (char c : command.usage) {
      characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    const std::string padding(characters < USAGE_WIDTH ? USAGE_WIDTH - characters : 1, ' ');
    std::fprintf(out, "  %.*s%s%.*s\n", static_cast<int>(command.usage.size()), command.usage.data(), padding.c_str(),
                 static_cast<int>(command.summary.size()), command.summary.data());
  }
  std::fprintf(out, "\nПапка данных: %s (задаётся переменной BRISVANE_HOME).\n",
               brisvane::paths::to_utf8(brisvane::paths::APP_DIR).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_help(stdout);
    return 0;
  }
  for (const Command& command : commands()) {
    if (args[0] == command.name) {
      return command.run(brisvane::cli::Args(args).subspan(1));
    }
  }
  std::fprintf(stderr, "Неизвестная команда: %s\n\n", args[0].c_str());
  print_help(stderr);
  return 2;
}
