// brisvane-lab: the `brisvane` command line run against a lab world. The
// same commands and the same code; only the composition root differs: the
// environment (every outside endpoint, the trusted CA, the engine pin) comes
// from the world's description file instead of the built-in constants.
// Never installed: the release `brisvane` has no such switch.
//
//   build/bin/brisvane-lab --world /tmp/lab.json setup
//   build/bin/brisvane-lab --world /tmp/lab.json scan

#include "app/cli/command_line.h"
#include "core/app_context.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "lab_world.h"
#include "platform/linux/elevation.h"
#include "platform/process.h"
#include "support/fake_system_proxy.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* USAGE =
    "Использование: brisvane-lab --world ФАЙЛ [--watch-interval СЕКУНДЫ] КОМАНДА [ПАРАМЕТРЫ]\n"
    "Команды те же, что у brisvane; внешний мир берётся из описания лабораторного мира.\n"
    "--watch-interval: пауза между проверками watch (по умолчанию 20 с).\n";

}  // namespace

int main(int argc, char** argv) {
  brisvane::platform::let_oversized_writes_fail();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string world_file;
  std::optional<double> watch_interval_s;
  for (bool more = true; more;) {
    more = false;
    if (args.size() >= 2 && args[0] == "--world") {
      world_file = args[1];
      args.erase(args.begin(), args.begin() + 2);
      more = true;
    } else if (!args.empty() && args[0].starts_with("--world=")) {
      world_file = args[0].substr(8);
      args.erase(args.begin());
      more = true;
    } else if (args.size() >= 2 && args[0] == "--watch-interval") {
      // Seconds between two checks of `watch`: tests see a failover in seconds.
      char* end = nullptr;
      const double seconds = std::strtod(args[1].c_str(), &end);
      if (end == args[1].c_str() || *end != '\0' || !(seconds > 0 && seconds <= 3600)) {
        std::fputs(USAGE, stderr);
        return 2;
      }
      watch_interval_s = seconds;
      args.erase(args.begin(), args.begin() + 2);
      more = true;
    }
  }
  if (world_file.empty()) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  const std::optional<std::string> text = brisvane::files::read_file(brisvane::paths::from_utf8(world_file));
  const std::optional<brisvane::Json> description = text ? brisvane::parse_json(*text) : std::nullopt;
  if (!description) {
    std::fprintf(stderr, "Не прочитать описание мира: %s\n", brisvane::text::printable(world_file).c_str());
    return 1;
  }
  brisvane::AppContext context;
  try {
    const brisvane::lab::LabDescription lab = brisvane::lab::parse_description(*description);
    context.env = lab.env;
    // A new sources.txt starts from the world's lists, as a real one starts
    // from the built-in lists on the raw-file host.
    context.env.default_sources = lab.source_urls();
    context.env.retired_sources.clear();
    // The engine is a Go program, like the real one, and trusts what Go
    // trusts: the lab's CA stands in for the system's roots there.
    ::setenv("SSL_CERT_FILE", brisvane::paths::to_utf8(lab.ca_file).c_str(), 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Описание мира не подходит: %s\n", brisvane::text::printable(e.what()).c_str());
    return 1;
  }
  context.data = brisvane::paths::DataDir::from_environment();
  // The lab never touches the desktop: its system proxy is a file of the
  // data folder, so that a connect and the disconnect after it share it.
  brisvane::testing::FileProxySettings proxy_settings(context.data.app_dir / "lab-system-proxy.json");
  brisvane::sysproxy::SystemProxy system_proxy(proxy_settings);
  // The lab asks no one for the rights: the stand-in for pkexec beside it
  // runs the hidden command as whoever runs the lab, and the engine's copy
  // for TUN lies beside the world's description.
  context.env.tun_engine_dir =
      std::filesystem::absolute(brisvane::paths::from_utf8(world_file)).parent_path() / "tun-engine";
  const std::unique_ptr<brisvane::platform::Elevation> elevation =
      brisvane::platform::launcher_elevation(brisvane::paths::program_dir() / "brisvane-fake-pkexec");
  brisvane::cli::Desktop desktop{system_proxy,
                                 [] { return ::geteuid() == 0; },
                                 elevation.get(),
                                 brisvane::platform::executable_path(),
                                 {"--world", world_file}};
  if (watch_interval_s) {
    desktop.watch_interval = brisvane::supervision::Seconds(*watch_interval_s);
  }
  return brisvane::cli::run_command_line(context, desktop, args);
}
