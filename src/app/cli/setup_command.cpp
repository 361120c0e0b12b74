// `brisvane setup`: installs the pinned engine into the data folder and
// prints the version line it reports; with --tun also the engine's copy for
// TUN mode (tun_setup_command.cpp), from an engine already verified without
// downloading it again.

#include "app/cli/commands.h"
#include "app/cli/tun_setup.h"
#include "app/cli/usage.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/installation.h"

#include <cstdio>
#include <exception>
#include <string>

namespace brisvane::cli {

namespace {

constexpr const char* SETUP_USAGE =
    "Использование: brisvane setup [--tun]\n"
    "\n"
    "Скачивает закреплённую версию движка sing-box, проверяет архив и программу по\n"
    "опубликованным суммам SHA-256 и кладёт её в папку данных (bin/).\n"
    "\n"
    "  --tun    также установить копию движка для режима TUN (Linux): один раз, с паролем\n"
    "           администратора; движок в режиме TUN работает от вашего имени из этой копии\n";

// Progress is told in whole steps, so that a slow line does not fill the screen.
constexpr std::size_t PROGRESS_STEP_BYTES = std::size_t{4} << 20;

}  // namespace

int run_setup(AppContext& context, Desktop& desktop, Args args) {
  bool tun = false;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(SETUP_USAGE, stdout);
      return EXIT_RAN;
    }
    if (arg == "--tun") {
      tun = true;
      continue;
    }
    return usage_error("Неизвестный параметр: " + text::printable(arg), SETUP_USAGE, UsageGap::None);
  }
  std::filesystem::path exe;
  try {
    open_data_folder(context);
    if (tun) {
      try {
        exe = engine::engine_path(context.data, context.env.engine);
      } catch (const EngineMissing&) {
        // Not there or not the verified one: downloaded below.
      }
    }
    if (exe.empty()) {
      std::fprintf(stderr, "скачиваю движок sing-box %s: %s\n", text::printable(context.env.engine.version).c_str(),
                   text::printable(context.env.engine.archive_url).c_str());
      std::size_t told = 0;
      exe = engine::install_engine(context.data, context.env.engine, context.env.ca_bundle,
                                   [&told](std::size_t received) {
                                     if (received >= told + PROGRESS_STEP_BYTES) {
                                       told = received - received % PROGRESS_STEP_BYTES;
                                       std::fprintf(stderr, "  скачано %zu МБ\n", told >> 20);
                                     }
                                   });
      std::fprintf(stderr, "движок проверен и установлен: %s\n", text::printable(paths::to_utf8(exe)).c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Не удалось скачать движок: %s\n", text::printable(error_text(e)).c_str());
    return EXIT_FAILED;
  }
  try {
    std::printf("%s\n", text::printable(engine::engine_version(exe)).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Движок установлен, но не запускается: %s\n", text::printable(error_text(e)).c_str());
    return EXIT_FAILED;
  }
  return tun ? run_setup_tun(context, desktop, exe) : EXIT_RAN;
}

}  // namespace brisvane::cli
