// brisvane config: builds an engine configuration for the nodes of a list
// and prints it, so that a user sees the configuration the engine is given
// (the same members and values; the engine's own file may differ in line
// breaks and escapes).

#include "app/cli/commands.h"
#include "app/cli/input.h"
#include "app/cli/plural.h"
#include "app/cli/usage.h"
#include "core/json.h"
#include "core/text.h"
#include "engine/config.h"
#include "links/parsers.h"
#include "links/share_link_url.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::cli {

namespace {

// The port of a working connection unless the user moves it.
constexpr int CONNECTION_PORT = 12080;
// The first port of a printed batch; a test run takes free ports instead.
constexpr int BATCH_BASE_PORT = 20000;
// Highest port a batch may reach, counted inclusively: with a base of 65535 there is still room
// for exactly one node.
constexpr int MAX_PORT = 65535;

// The default ports 20000 and 12080 are written out in this text by hand, so a change to
// BATCH_BASE_PORT or CONNECTION_PORT has to be repeated here.
constexpr std::string_view USAGE =
    "Использование:\n"
    "  brisvane config batch СПИСОК [--port P]\n"
    "  brisvane config proxy СПИСОК [--port P] [--second-hop ФАЙЛ]\n"
    "  brisvane config tun СПИСОК [--port P] [--second-hop ФАЙЛ]\n"
    "  brisvane config blocking [--mode proxy|tun] [--port P]\n"
    "\n"
    "Строит конфигурацию движка sing-box для узлов СПИСКА (файл подписки или «-» для\n"
    "стандартного ввода) и выводит её с отступом в 2 пробела: ту же конфигурацию, что получит\n"
    "движок (в его файле могут быть другие переводы строк и \\u-экранирование не-ASCII).\n"
    "\n"
    "  batch     проверка узлов пачкой: у каждого узла свой локальный порт, P, P+1, ...\n"
    "            (по умолчанию с 20000)\n"
    "  proxy     рабочая конфигурация режима прокси: порт P (по умолчанию 12080)\n"
    "  tun       рабочая конфигурация режима TUN: виртуальный адаптер и порт P\n"
    "  blocking  блокирующая конфигурация (kill switch) на порту P, по умолчанию в режиме\n"
    "            прокси; узлы ей не нужны\n"
    "\n"
    "  --port P             порт (1–65535); для batch — первый из портов\n"
    "  --second-hop ФАЙЛ    JSON-объект точки WireGuard второго звена («Двойная защита»,\n"
    "                       с полем tag): весь трафик идёт через него поверх пула узлов\n"
    "  --mode proxy|tun     режим блокирующей конфигурации\n"
    "  --help               показать эту справку\n"
    "\n"
    "Журнал движка в рабочих и блокирующей конфигурациях — run/sing-box.log в папке данных,\n"
    "как при подключении; папка при этом не создаётся.\n";

// Chosen by the first argument. It decides which options read_arguments accepts and which engine
// builder build calls; Blocking alone goes without a node list.
enum class Kind { Batch, Proxy, Tun, Blocking };

// What read_arguments leaves for run_config and build. The port stays unset when the user names
// none, because its default depends on the kind: 20000 for a batch, 12080 for the others.
struct Options {
  Kind kind = Kind::Proxy;
  std::optional<std::string> list;  // "-" for standard input
  std::optional<int> port;
  std::optional<std::string> second_hop_file;
  // Used for Blocking alone; for Proxy and Tun the mode follows from the kind.
  std::string mode{engine::MODE_PROXY};
};

// For failures after the arguments were accepted: the message goes out without the usage text, and
// the exit code is 1.
int failure(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return EXIT_FAILED;
}

// The match is exact and case-sensitive, so "Proxy" names no kind.
std::optional<Kind> kind_named(std::string_view name) {
  if (name == "batch") {
    return Kind::Batch;
  }
  if (name == "proxy") {
    return Kind::Proxy;
  }
  if (name == "tun") {
    return Kind::Tun;
  }
  if (name == "blocking") {
    return Kind::Blocking;
  }
  return std::nullopt;
}

// Reads the arguments after the kind into `options`; an error text when they
// do not fit together.
std::optional<std::string> read_arguments(Args args, Options& options) {
  const bool takes_list = options.kind != Kind::Blocking;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Both spellings of an option end up as a name and a value. "--second-hop=a=b.json" is cut at
    // its first "=", giving the value "a=b.json", while an argument without leading dashes stays
    // whole, so a list file called "a=b.txt" is still a list.
    std::string name = arg;
    std::optional<std::string> value;
    if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    const bool is_option = name == "--port" || name == "--second-hop" || name == "--mode";
    if (is_option && !value) {
      // Reached when the option is the last argument. "--port=" does not come here: it has a
      // value, an empty one, and must not swallow the argument after it.
      if (i + 1 >= args.size()) {
        return "После " + name + " нужно значение.";
      }
      // Stepping i over the value keeps it from being read again as the list. It is taken whatever
      // it looks like, so "--second-hop -" means standard input.
      value = args[++i];
    }
    if (name == "--port") {
      // Zero parses as a number but is no port to listen on. The batch check in run_config
      // subtracts the port from MAX_PORT as an int and then casts to an unsigned type, so it
      // relies on a port no higher than 65535.
      const std::optional<int> port = parsers::port_from_digits(*value);
      if (!port || *port == 0) {
        return "Порт должен быть числом от 1 до 65535, а не «" + text::printable(*value) + "».";
      }
      options.port = port;
    } else if (name == "--second-hop") {
      // An option that does not fit the kind is refused, not ignored, so that the user does not
      // take the printed configuration for one that honours it.
      if (options.kind != Kind::Proxy && options.kind != Kind::Tun) {
        return "--second-hop бывает только у конфигураций proxy и tun.";
      }
      options.second_hop_file = *value;
    } else if (name == "--mode") {
      if (options.kind != Kind::Blocking) {
        return "--mode бывает только у blocking; режим proxy или tun задаётся видом конфигурации.";
      }
      if (*value != engine::MODE_PROXY && *value != engine::MODE_TUN) {
        return "Режим должен быть proxy или tun, а не «" + text::printable(*value) + "».";
      }
      options.mode = *value;
    } else if (arg != "-" && arg.starts_with("-")) {
      // A lone "-" is standard input and has to pass this test; other unknown arguments with a
      // leading dash are options. A file whose name begins with a dash can be given as "./-name".
      return "Неизвестный параметр: " + text::printable(arg);
    } else if (!takes_list) {
      return "Блокирующей конфигурации список узлов не нужен: " + text::printable(arg);
    } else if (options.list) {
      return "Можно указать только один список.";
    } else {
      options.list = arg;
    }
  }
  // Checked after the loop because the list may stand before, between or after the options.
  if (takes_list && !options.list) {
    return "Укажите список узлов: файл или «-» для стандартного ввода.";
  }
  return std::nullopt;
}

// The text of a file or of standard input ("-"); none, with the message
// printed, when it cannot be read.
std::optional<std::string> read_named(const std::string& name, std::string_view what) {
  if (name == "-") {
    Outcome<std::string> input = read_stdin();
    if (!input) {
      std::fprintf(stderr, "Не удалось прочитать стандартный ввод\n");
      return std::nullopt;
    }
    return std::move(input).value();
  }
  Outcome<std::string> contents = read_input_file(name);
  if (!contents) {
    // A string_view need not end in a zero byte, so its length is passed along as the int that
    // "%.*s" expects.
    std::fprintf(stderr, "Не удалось прочитать %.*s %s: %s\n", static_cast<int>(what.size()), what.data(),
                 text::printable(name).c_str(), contents.failure().message.c_str());
    return std::nullopt;
  }
  return std::move(contents).value();
}

// The WireGuard endpoint object of a file: the builder needs its "tag".
std::optional<Json> read_second_hop(const std::string& name, std::string& problem) {
  // There are two ways to fail: read_named has printed its own message and `problem` stays empty,
  // or the contents are unsuitable and `problem` says why. run_config tells them apart by that.
  const std::optional<std::string> contents = read_named(name, "файл второго звена");
  if (!contents) {
    return std::nullopt;
  }
  std::optional<Json> endpoint = parse_json(*contents);
  // An array or a bare number is valid JSON too, but has no members to look up.
  if (!endpoint || !endpoint->is_object()) {
    problem = "В файле второго звена " + text::printable(name) + " нет JSON-объекта.";
    return std::nullopt;
  }
  const auto tag = endpoint->find("tag");
  // The order of the tests matters: the member must exist before it is read and be a string before
  // get_ref. An empty tag counts as a missing one.
  if (tag == endpoint->end() || !tag->is_string() || tag->get_ref<const std::string&>().empty()) {
    problem = "У точки второго звена в " + text::printable(name) + " нет поля tag.";
    return std::nullopt;
  }
  return endpoint;
}

// Without a result, `problem` holds the text to print, or is empty when the reason has been
// printed already.
std::optional<Json> build(AppContext& context, const Options& options, const std::vector<Node>& nodes,
                          std::string& problem) {
  switch (options.kind) {
    case Kind::Batch: {
      // Node i gets base + i: three nodes from 20000 get 20000, 20001 and 20002. No limit is
      // checked here; run_config has made sure that the last port exists.
      const int base = options.port.value_or(BATCH_BASE_PORT);
      std::vector<int> ports;
      ports.reserve(nodes.size());
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        ports.push_back(base + static_cast<int>(i));
      }
      return engine::batch_test_config(nodes, ports);
    }
    case Kind::Proxy:
    case Kind::Tun: {
      engine::ConnectOptions connect;
      connect.mode = options.kind == Kind::Tun ? engine::MODE_TUN : engine::MODE_PROXY;
      connect.log_file = context.data.log_file;
      if (options.second_hop_file) {
        connect.second_hop = read_second_hop(*options.second_hop_file, problem);
        // The build ends here instead of going on without the second hop: the user asked for
        // traffic through it, and a configuration lacking it would look complete.
        if (!connect.second_hop) {
          return std::nullopt;
        }
      }
      return engine::connect_config(context.env, nodes, options.port.value_or(CONNECTION_PORT), connect);
    }
    case Kind::Blocking:
      return engine::blocking_config(options.port.value_or(CONNECTION_PORT), options.mode, context.data.log_file);
  }
  // The four kinds have all returned above; this covers the end of the function for a value
  // outside the enumeration.
  return std::nullopt;
}

}  // namespace

// The steps go from cheap to costly: help, kind, options, list, port range, build. Nothing is read
// from a file or standard input until the whole command line has been accepted, and standard
// output gets the configuration alone.
int run_config(AppContext& context, Args args) {
  // Help is looked for in every position before anything is judged, so it also works after a wrong
  // kind or an incomplete option.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      print_text(stdout, USAGE);
      return EXIT_RAN;
    }
  }
  if (args.empty()) {
    return usage_error("Укажите вид конфигурации: batch, proxy, tun или blocking.", USAGE);
  }
  const std::optional<Kind> kind = kind_named(args[0]);
  if (!kind) {
    return usage_error(
        "Неизвестный вид конфигурации: " + text::printable(args[0]) + " (бывают batch, proxy, tun, blocking).", USAGE);
  }
  Options options;
  options.kind = *kind;
  if (const std::optional<std::string> error = read_arguments(args.subspan(1), options)) {
    return usage_error(*error, USAGE);
  }

  // Stays empty for Blocking, whose builder is not given it.
  std::vector<Node> nodes;
  if (options.list) {
    const std::optional<std::string> text = read_named(*options.list, "список");
    if (!text) {
      return EXIT_FAILED;
    }
    nodes = parsers::parse_blob(*text);
    if (nodes.empty()) {
      return failure("В списке нет ни одного узла, который удалось бы разобрать.");
    }
  }

  if (options.kind == Kind::Batch) {
    const int base = options.port.value_or(BATCH_BASE_PORT);
    // From 65534 there are 65535 - 65534 + 1 = 2 ports, so two nodes fit and a third is refused.
    // The list has to be parsed first, since the limit depends on how many nodes it gave.
    if (nodes.size() > static_cast<std::size_t>(MAX_PORT - base) + 1) {
      return usage_error("Для " + counted(nodes.size(), OF_NODES) + " нужны порты с " + std::to_string(base) + " по " +
                             std::to_string(base + nodes.size() - 1) +
                             ", а портов выше 65535 нет. Укажите --port поменьше.",
                         USAGE);
    }
  }

  std::string problem;
  const std::optional<Json> config = build(context, options, nodes, problem);
  if (!config) {
    // An unreadable second-hop file has already said why.
    return problem.empty() ? EXIT_FAILED : failure(problem);
  }
  std::string out = dump_json(*config, JSON_INDENT_2);
  out += '\n';
  // Written by length, so the text goes out whole whatever bytes it holds.
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Output to a file or pipe is buffered, and a full disk may show only at the flush; its result
  // therefore decides the exit code.
  return std::fflush(stdout) == 0 ? EXIT_RAN : EXIT_FAILED;
}

}  // namespace brisvane::cli
