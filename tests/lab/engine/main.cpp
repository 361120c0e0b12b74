// brisvane-lab-engine: the stand-in for the engine sing-box 1.13.19 in the
// lab. It keeps the engine's command line (version, check, run, generate
// wg-keypair) and its configuration schema; the real protocols are carried by
// Debian's v2ray, started as its child by `run`.

#include "child_process.h"
#include "config_check.h"
#include "engine_log.h"
#include "engine_run.h"
#include "wg_keypair.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace brisvane::lab;

// Parses the command line once, then acts on its first word: print text, make a key pair, or load
// a configuration. `check` and `run` share the path from file or standard input to checked
// options; `check` stops there, while `run` also asks for start errors and then hands the options
// to the engine. Flag errors are reported before the working directory changes, and that change
// comes before the configuration is opened, so a relative configuration path is taken from the new
// directory.
constexpr std::string_view VERSION_TEXT =
    "sing-box version 1.13.19\n"
    "\n"
    "Environment: brisvane-lab-engine linux/amd64 (stand-in; protocols carried by v2ray 4.34)\n"
    "Tags: with_gvisor,with_quic,with_wireguard,with_utls,with_clash_api\n"
    "Revision: b5ebaa1fc0f2b94256180b95468e73ef53caa27d\n"
    "CGO: disabled\n";

// Plain result of parsing. When `error` is set the other fields may be only partly filled, so main
// tests it before it uses them.
struct CommandLine {
  std::vector<std::string> words;  // the command and its arguments, flags removed
  std::vector<std::string> configs;
  std::optional<std::string> directory;
  bool disable_color = false;
  std::optional<std::string> error;
};

// The engine's persistent flags may stand before or after the command.
CommandLine parse_command_line(int argc, char** argv) {
  CommandLine out;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Tries one flag name, as `-c FILE` or `-c=FILE`. The first form also moves `i` on, so the
    // outer loop does not see FILE as a word. An empty result means either another flag or a
    // missing argument; only the second sets `error`.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (arg == name) {
        if (i + 1 >= argc) {
          out.error = std::string("flag needs an argument: ") + std::string(name);
          return std::nullopt;
        }
        return std::string(argv[++i]);
      }
      if (arg.starts_with(std::string(name) + "=")) {
        return std::string(arg.substr(name.size() + 1));
      }
      return std::nullopt;
    };
    if (auto c = value("-c")) {
      out.configs.push_back(*c);
    } else if (auto config = value("--config")) {
      out.configs.push_back(*config);
    } else if (auto d = value("-D")) {
      out.directory = *d;
    } else if (auto directory = value("--directory")) {
      out.directory = *directory;
    } else if (arg == "--disable-color") {
      out.disable_color = true;
    } else if (out.error) {
      // A flag without its argument matches no name above, so it lands here instead of being kept
      // as a word.
      break;
    } else {
      // Unknown flags are kept as words too: `--help` reaches main as a command, and `check --foo`
      // fails there as an unknown command.
      out.words.emplace_back(arg);
    }
  }
  return out;
}

void print_usage() {
  std::cout << "Usage:\n  sing-box [command]\n\nAvailable Commands:\n"
               "  check       Check configuration\n"
               "  generate    Generate things\n"
               "  run         Run service\n"
               "  version     Print current version of sing-box\n\n"
               "Flags:\n"
               "  -c, --config stringArray   set configuration file path\n"
               "  -D, --directory string     set working directory\n"
               "      --disable-color        disable color output\n";
}

int usage_error(const std::string& message) {
  std::cerr << "Error: " << message << "\n";
  return 1;
}

// With several -c flags the first one counts; with none the name is looked up in the working
// directory.
std::filesystem::path config_path(const CommandLine& cl) {
  return cl.configs.empty() ? std::filesystem::path("config.json") : std::filesystem::path(cl.configs.front());
}

int generate(const CommandLine& cl) {
  if (cl.words.size() < 2 || cl.words[1] != "wg-keypair") {
    return usage_error(cl.words.size() < 2 ? "requires a subcommand"
                                           : "unknown command \"" + cl.words[1] + "\" for \"sing-box generate\"");
  }
  auto pair = generate_wireguard_keypair();
  if (!pair) {
    // The lines below read `pair` without a test, so they depend on this call not returning.
    fatal(cl.disable_color, "generate X25519 key: the random source failed");
  }
  std::cout << "PrivateKey: " << pair->private_key << "\nPublicKey: " << pair->public_key << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a stand-in that outlived its parent would hold
  // ports and a v2ray child nobody waits for.
  die_with_parent();

  CommandLine cl = parse_command_line(argc, argv);
  if (cl.error) {
    return usage_error(*cl.error);
  }
  if (cl.directory) {
    std::error_code ec;
    std::filesystem::create_directories(*cl.directory, ec);
    // Only the result of this call is tested, since it overwrites `ec`: a directory that could not
    // be created shows up as one that cannot be entered.
    std::filesystem::current_path(*cl.directory, ec);
    if (ec) {
      fatal(cl.disable_color, ec.message());
    }
  }
  if (cl.words.empty()) {
    print_usage();
    return 0;
  }
  const std::string& command = cl.words.front();
  if (command == "version") {
    std::cout << VERSION_TEXT;
    return 0;
  }
  if (command == "generate") {
    return generate(cl);
  }
  if (command == "check" || command == "run") {
    if (cl.words.size() > 1) {
      return usage_error("unknown command \"" + cl.words[1] + "\" for \"sing-box " + command + "\"");
    }
    auto path = config_path(cl);
    // As in the engine, the path "stdin" means standard input.
    Checked checked =
        path == "stdin"
            ? check_config_text(std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()),
                                "stdin")
            : check_config_file(path);
    if (checked.error) {
      fatal(cl.disable_color, *checked.error);
    }
    if (command == "check") {
      return 0;
    }
    // Asked for `run` only, so a configuration can pass `check` and still be refused here.
    if (auto error = start_error(checked.options)) {
      fatal(cl.disable_color, *error);
    }
    return run_engine(checked.options, cl.disable_color);
  }
  if (command == "help" || command == "--help" || command == "-h") {
    print_usage();
    return 0;
  }
  return usage_error("unknown command \"" + command + "\" for \"sing-box\"");
}
