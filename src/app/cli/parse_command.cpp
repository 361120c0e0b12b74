// brisvane parse: reads one subscription text and prints its nodes, one JSON
// object per line, so that a list can be checked without a scan.

#include "app/cli/commands.h"
#include "core/json.h"
#include "core/models.h"
#include "core/paths.h"
#include "harvest/parsers.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Appends all that `read` gives to `text`, reading straight into the string
// and doubling its room as it fills. `read(at, room)` returns the bytes it
// put at `at`, 0 at the end.
template <typename Read>
void read_rest(std::string& text, Read&& read) {
  constexpr std::size_t FIRST_ROOM = std::size_t{64} * 1024;
  std::size_t size = text.size();
  while (true) {
    if (size == text.size()) {
      text.resize(std::max(FIRST_ROOM, 2 * text.size()));
    }
    const std::size_t got = read(text.data() + size, text.size() - size);
    if (got == 0) {
      break;
    }
    size += got;
  }
  text.resize(size);
}

std::optional<std::string> read_stdin() {
  std::string text;
  read_rest(text, [](char* at, std::size_t room) { return std::fread(at, 1, room, stdin); });
  if (std::ferror(stdin) != 0) {
    return std::nullopt;
  }
  return text;
}

// The file's bytes, or the reason it cannot be read. The text is held once:
// a file of known size is read in one piece into a string of that size.
std::optional<std::string> read_input_file(const std::string& name, std::string& reason) {
  const std::filesystem::path path = paths::from_utf8(name);
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    reason = "это папка";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = std::filesystem::exists(path, error) ? "нет доступа" : "нет такого файла";
    return std::nullopt;
  }
  std::string text;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (!error && size > 0 && size < std::numeric_limits<std::size_t>::max()) {
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  // What the size did not tell: a file that grew meanwhile, or one without a
  // size of its own (a pipe, a device).
  if (in && in.peek() != std::ifstream::traits_type::eof()) {
    read_rest(text, [&in](char* at, std::size_t room) {
      in.read(at, static_cast<std::streamsize>(room));
      return static_cast<std::size_t>(in.gcount());
    });
  }
  if (in.bad()) {
    reason = "ошибка чтения";
    return std::nullopt;
  }
  return text;
}

// Lines of JSON, one per node, written straight into one buffer that goes
// to standard output as it fills: a list of many thousand links costs no
// tree and no allocation per line but an endpoint's.
class LineWriter {
 public:
  LineWriter() { out_.reserve(FLUSH_BYTES + 4096); }

  void write(const Node& node) {
    {
      JsonWriter line(out_);
      line.begin_object();
      line.member("key", key_text(node.key_bits()).view());
      line.member("protection", node.protection());
      line.member("security", node.security());
      line.member("transport", node.transport());
      line.member("endpoint", node.endpoint());
      line.name("node");
      node.write_dict(line);
      line.end_object();
    }
    out_ += '\n';
    if (out_.size() >= FLUSH_BYTES) {
      flush();
    }
  }

  // Whether everything reached standard output.
  bool finish() {
    flush();
    return std::fflush(stdout) == 0 && written_;
  }

 private:
  static constexpr std::size_t FLUSH_BYTES = std::size_t{256} * 1024;

  void flush() {
    written_ = std::fwrite(out_.data(), 1, out_.size(), stdout) == out_.size() && written_;
    out_.clear();
  }

  std::string out_;
  bool written_ = true;
};

}  // namespace

int run_parse(Args args) {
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

  std::optional<std::string> text;
  if (options.file) {
    std::string reason;
    text = read_input_file(*options.file, reason);
    if (!text) {
      std::fprintf(stderr, "Не удалось прочитать файл %s: %s\n", options.file->c_str(), reason.c_str());
      return 1;
    }
  } else {
    text = read_stdin();
    if (!text) {
      std::fprintf(stderr, "Не удалось прочитать стандартный ввод\n");
      return 1;
    }
  }

  // Each node is written as soon as it is read and then dropped: the
  // command holds the text and one node, however long the list.
  LineWriter lines;
  parsers::read_blob(*text, options.source, [&lines](Node&& node) { lines.write(node); });
  return lines.finish() ? 0 : 1;
}

}  // namespace brisvane::cli
