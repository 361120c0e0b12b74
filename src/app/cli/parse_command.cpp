// brisvane parse: reads one subscription text and prints its nodes, one JSON
// object per line, so that a list can be checked without a scan.

#include "app/cli/commands.h"
#include "app/cli/input.h"
#include "core/json.h"
#include "harvest/parsers.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::cli {

namespace {

constexpr std::string_view USAGE =
    "Использование: brisvane parse [ФАЙЛ|-] [--source ТЕКСТ]\n"
    "\n"
    "Разбирает текст подписки (ссылки по одной в строке или один блок base64) и выводит\n"
    "каждый узел одной строкой JSON: key, protection, security, transport, endpoint, node.\n"
    "Без ФАЙЛА или с «-» текст читается со стандартного ввода.\n"
    "\n"
    "  --source ТЕКСТ  источник, записываемый в поле source каждого узла (обычно URL подписки)\n"
    "  --help          показать эту справку\n";

struct Options {
  std::optional<std::string> file;  // none: standard input
  std::string source;
};

void print_usage(std::FILE* out) {
  std::fwrite(USAGE.data(), 1, USAGE.size(), out);
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "%s\n\n", message.c_str());
  print_usage(stderr);
  return 2;
}

Json node_line(const Node& node) {
  Json line = Json::object();
  line["key"] = node.key();
  line["protection"] = node.protection();
  line["security"] = node.security();
  line["transport"] = node.transport();
  line["endpoint"] = node.endpoint();
  line["node"] = node.to_dict();
  return line;
}

}  // namespace

int run_parse(AppContext& /*context*/, Args args) {
  Options options;
  bool have_input = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      return 0;
    }
    if (arg == "--source") {
      if (i + 1 >= args.size()) {
        return usage_error("После --source нужен текст источника.");
      }
      options.source = args[++i];
    } else if (arg.starts_with("--source=")) {
      options.source = arg.substr(std::string_view("--source=").size());
    } else if (arg != "-" && arg.starts_with("-")) {
      return usage_error("Неизвестный параметр: " + arg);
    } else if (have_input) {
      return usage_error("Можно указать только один файл.");
    } else {
      have_input = true;
      if (arg != "-") {
        options.file = arg;
      }
    }
  }

  std::string text;
  if (options.file) {
    std::string reason;
    std::optional<std::string> contents = read_input_file(*options.file, reason);
    if (!contents) {
      std::fprintf(stderr, "Не удалось прочитать файл %s: %s\n", options.file->c_str(), reason.c_str());
      return 1;
    }
    text = std::move(*contents);
  } else {
    text = read_stdin();
  }

  std::string out;
  for (const Node& node : parsers::parse_blob(text, options.source)) {
    out = dump_json(node_line(node), JSON_ONE_LINE);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace brisvane::cli
