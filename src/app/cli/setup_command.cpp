// `brisvane setup`: installs the pinned engine into the data folder and
// prints the version line it reports.

#include "app/cli/commands.h"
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
    "Использование: brisvane setup\n"
    "\n"
    "Скачивает закреплённую версию движка sing-box, проверяет архив и программу по\n"
    "опубликованным суммам SHA-256 и кладёт её в папку данных (bin/).\n";

// Progress is told in whole steps, so that a slow line does not fill the screen.
constexpr std::size_t PROGRESS_STEP_BYTES = std::size_t{4} << 20;

}  // namespace

int run_setup(AppContext& context, Args args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(SETUP_USAGE, stdout);
      return EXIT_RAN;
    }
    return usage_error("Неизвестный параметр: " + text::printable(arg), SETUP_USAGE, UsageGap::None);
  }
  std::filesystem::path exe;
  try {
    open_data_folder(context);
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
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Не удалось скачать движок: %s\n", text::printable(error_text(e)).c_str());
    return EXIT_FAILED;
  }
  std::fprintf(stderr, "движок проверен и установлен: %s\n", text::printable(paths::to_utf8(exe)).c_str());
  try {
    std::printf("%s\n", text::printable(engine::engine_version(exe)).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Движок установлен, но не запускается: %s\n", text::printable(error_text(e)).c_str());
    return EXIT_FAILED;
  }
  return EXIT_RAN;
}

}  // namespace brisvane::cli
