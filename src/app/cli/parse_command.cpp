// brisvane parse: reads one subscription text and prints its nodes, one JSON
// object per line, so that a list can be checked without a scan.

#include "app/cli/commands.h"
#include "app/cli/input.h"
#include "app/cli/usage.h"
#include "core/json.h"
#include "core/logs.h"
#include "core/models.h"
#include "core/text.h"
#include "links/parsers.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// One node's line of JSON onto the end of `out`, written straight into it:
// a list of many thousand links costs no tree and no allocation per line
// but an endpoint's.
void write_line(std::string& out, const Node& node) {
  {
    JsonWriter line(out);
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
  out += '\n';
}

// Standard output through one buffer handed over as it fills.
class Output {
 public:
  Output() { buffer_.reserve(FLUSH_BYTES + 4096); }

  [[nodiscard]] std::string& buffer() { return buffer_; }
  void write(std::string_view text) {
    if (buffer_.size() + text.size() > FLUSH_BYTES) {
      flush();
    }
    if (text.size() > FLUSH_BYTES) {
      written_ = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && written_;
    } else {
      buffer_.append(text);
    }
  }
  void flush_when_full() {
    if (buffer_.size() >= FLUSH_BYTES) {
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
    written_ = std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) == buffer_.size() && written_;
    buffer_.clear();
  }

  std::string buffer_;
  bool written_ = true;
};

// A large list is read a batch at a time on a few threads, each formatting
// its share of the batch (whole lines, in order) into a buffer of its own;
// the shares go out in order, so the output is the same bytes as from one
// thread. Reading a link costs about as much as writing its line, and a
// list of a few thousand links takes milliseconds on one thread.
constexpr std::size_t SHARE_LINES = 2048;
constexpr unsigned MAX_THREADS = 4;

// Whether everything reached standard output. An error of the reader or
// the writer (none is expected) ends the command as it would on one thread.
bool write_nodes(const parsers::TextLines& lines, const SharedText& source) {
  Output out;
  const unsigned threads =
      lines.size() >= 2 * SHARE_LINES ? std::clamp(std::thread::hardware_concurrency(), 1U, MAX_THREADS) : 1U;
  if (threads == 1) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (const std::optional<Node> node = lines.read(i, source)) {
        write_line(out.buffer(), *node);
        out.flush_when_full();
      }
    }
    return out.finish();
  }
  std::vector<std::string> shares(threads);
  std::vector<std::exception_ptr> failures(threads);
  const auto format = [&](unsigned share, std::size_t begin) {
    try {
      const std::size_t end = std::min(begin + SHARE_LINES, lines.size());
      for (std::size_t i = begin; i < end; ++i) {
        if (const std::optional<Node> node = lines.read(i, source)) {
          write_line(shares[share], *node);
        }
      }
    } catch (...) {
      failures[share] = std::current_exception();
    }
  };
  for (std::size_t batch = 0; batch < lines.size(); batch += SHARE_LINES * threads) {
    {
      std::vector<std::jthread> helpers;
      for (unsigned share = 1; share < threads && batch + share * SHARE_LINES < lines.size(); ++share) {
        helpers.push_back(logs::start_thread(
            "parse-" + std::to_string(share),
            [&format, share, batch](const std::stop_token&) { format(share, batch + share * SHARE_LINES); }));
      }
      format(0, batch);
    }  // the helpers end here
    for (unsigned share = 0; share < threads; ++share) {
      if (failures[share]) {
        std::rethrow_exception(failures[share]);
      }
      out.write(shares[share]);
      shares[share].clear();
    }
  }
  return out.finish();
}

}  // namespace

int run_parse(AppContext& /*context*/, Args args) {
  Options options;
  bool have_input = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      print_text(stdout, USAGE);
      return 0;
    }
    if (arg == "--source") {
      if (i + 1 >= args.size()) {
        return usage_error("После --source нужен текст источника.", USAGE);
      }
      options.source = args[++i];
    } else if (arg.starts_with("--source=")) {
      options.source = arg.substr(std::string_view("--source=").size());
    } else if (arg != "-" && arg.starts_with("-")) {
      return usage_error("Неизвестный параметр: " + text::printable(arg), USAGE);
    } else if (have_input) {
      return usage_error("Можно указать только один файл.", USAGE);
    } else {
      have_input = true;
      if (arg != "-") {
        options.file = arg;
      }
    }
  }

  Outcome<std::string> text = options.file ? read_input_file(*options.file) : read_stdin();
  if (!text) {
    if (options.file) {
      std::fprintf(stderr, "Не удалось прочитать файл %s: %s\n", text::printable(*options.file).c_str(),
                   text.failure().message.c_str());
    } else {
      std::fprintf(stderr, "Не удалось прочитать стандартный ввод\n");
    }
    return 1;
  }

  // Each node is written as soon as it is read and then dropped: the
  // command holds the text and a batch of lines, however long the list.
  const parsers::TextLines lines(text.value());
  return write_nodes(lines, SharedText(options.source)) ? 0 : 1;
}

}  // namespace brisvane::cli
