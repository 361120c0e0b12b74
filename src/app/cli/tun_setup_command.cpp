// `brisvane setup --tun`: the engine's copy that holds TUN mode's rights
// (engine/tun_engine.h), installed once through the system's prompt. Only a
// small hidden command runs with the rights; the user's own process checks
// before and after.

#include "app/cli/tun_setup.h"

#include "core/errors.h"
#include "core/logs.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/tun_engine.h"
#include "platform/tun_rights.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace brisvane::cli {

namespace {

void print_error(std::string_view text) {
  // A string_view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace

int run_setup_tun(AppContext& context, Desktop& desktop, const std::filesystem::path& engine) {
  // Only a platform where the engine's copy holds the rights has something to install; elsewhere
  // this explains as much and still counts as success.
  if (platform::tun_rights() != platform::TunRights::CapableEngine) {
    std::fputs(
        "Здесь режиму TUN нужна не копия движка, а права администратора у самого приложения: "
        "отдельная установка не нужна.\n",
        stderr);
    return EXIT_RAN;
  }
  const EnginePin& pin = context.env.engine;
  const std::filesystem::path copy = engine::tun_engine_file(context.env);
  const std::string shown = text::printable(paths::to_utf8(copy));
  // The value is the problem found and no value means the copy passes, so running the command
  // again on a good copy asks for no password.
  const std::optional<engine::TunCopyProblem> before = engine::tun_copy_problem(copy, pin);
  if (!before) {
    std::printf("Копия движка для TUN уже установлена: %s\n", shown.c_str());
    return EXIT_RAN;
  }
  // Either there is no path for a copy or nobody to ask for the rights. The message always gives
  // the copy's problem and mentions the missing prompt only when a path exists.
  if (copy.empty() || desktop.elevation == nullptr) {
    print_error("Не установить копию движка для TUN: " + text::printable(engine::tun_copy_text(*before, copy, pin)) +
                (copy.empty() ? "" : ", а права администратора здесь не запросить"));
    return EXIT_FAILED;
  }
  std::fprintf(stderr,
               "Устанавливаю копию движка для TUN: %s (владелец root, право cap_net_admin). "
               "Система спросит пароль администратора.\n",
               shown.c_str());
  // The program's own leading arguments stay in front, then the hidden command and the engine's
  // path. That path becomes the single argument run_install_tun_engine expects, so both ends must
  // change together.
  std::vector<std::string> args = desktop.program_args;
  args.emplace_back(INSTALL_TUN_ENGINE_COMMAND);
  args.push_back(paths::to_utf8(engine));
  // No value means the rights were not obtained; otherwise it is the exit code of the elevated
  // process, where anything but 0 is a failure.
  const std::optional<int> code = desktop.elevation->run_elevated(desktop.program, args);
  logs::Logger& log = logs::get("setup");
  if (!code) {
    log.warning("копия движка для TUN не установлена: права не получены");
    print_error("Права администратора не получены (отказ или некому спросить): копия движка для TUN не установлена.");
    return EXIT_FAILED;
  }
  if (*code != 0) {
    log.warning("копия движка для TUN не установлена: код %s", *code);
    print_error("Копия движка для TUN не установлена.");
    return EXIT_FAILED;
  }
  // An exit code of 0 is not taken as proof: the same check as before the installation runs again,
  // now from the user's own process, and success is reported only if it passes.
  if (const std::optional<engine::TunCopyProblem> after = engine::tun_copy_problem(copy, pin)) {
    const std::string why = engine::tun_copy_text(*after, copy, pin);
    log.warning("копия движка для TUN не прошла проверку: %s", text::printable(why));
    // A file system mounted without rights for programs (nosuid), say.
    print_error("Копия движка для TUN записана, но проверку не прошла: " + text::printable(why) + ".");
    return EXIT_FAILED;
  }
  log.info("копия движка для TUN установлена: %s", shown);
  std::printf("Копия движка для TUN установлена: %s\n", shown.c_str());
  return EXIT_RAN;
}

// Runs in the elevated process started by run_setup_tun, which sees only the exit code: 0 must
// mean that the copy was written. Exceptions therefore become a printed message and EXIT_FAILED.
int run_install_tun_engine(AppContext& context, Args args) {
  if (args.size() != 1) {
    print_error("Использование: brisvane " + std::string(INSTALL_TUN_ENGINE_COMMAND) +
                " ДВИЖОК (её запускает brisvane setup --tun с правами администратора)");
    return EXIT_USAGE;
  }
  try {
    engine::install_tun_copy(context.env, paths::from_utf8(args[0]));
  } catch (const std::exception& e) {
    print_error(text::printable(error_text(e)));
    return EXIT_FAILED;
  }
  return EXIT_RAN;
}

std::optional<std::string> tun_rights_missing(const AppContext& context, Desktop& desktop) {
  if (platform::tun_rights() == platform::TunRights::ElevatedApplication) {
    // is_admin may be an empty function, and calling one throws; without it the rights count as
    // missing.
    if (desktop.is_admin && desktop.is_admin()) {
      return std::nullopt;
    }
    return "Режим TUN требует прав администратора";
  }
  const std::filesystem::path copy = engine::tun_engine_file(context.env);
  const std::optional<engine::TunCopyProblem> problem = engine::tun_copy_problem(copy, context.env.engine);
  if (!problem) {
    return std::nullopt;
  }
  // This text carries no final full stop, as print_tun_setup_needed adds one after its argument.
  return "Режим TUN недоступен: " + engine::tun_copy_text(*problem, copy, context.env.engine);
}

void print_tun_setup_needed(std::string_view why) {
  std::fprintf(stderr,
               "%s.\n"
               "В режиме TUN от вашего имени работает только движок, из своей копии с правом управлять сетью\n"
               "(cap_net_admin); приложение от имени root не запускается. Установите копию один раз,\n"
               "система спросит пароль администратора:\n"
               "  brisvane setup --tun\n",
               text::printable(why).c_str());
}

}  // namespace brisvane::cli
