// brisvane-lab-world: the whole outside world of the application on
// loopback, for the lab tests and for running the application against it.
// Writes the description file once everything listens and runs until
// SIGINT, SIGTERM or SIGHUP, or until its parent ends; then it stops every
// v2ray process, closes every server and removes the description.

#include "control_command.h"
#include "core/files.h"
#include "v2ray_program.h"
#include "world.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
namespace lab = brisvane::lab;

constexpr std::string_view USAGE =
    "Использование: brisvane-lab-world --description ФАЙЛ [--nodes N] [--engine ФАЙЛ] [--seed S]\n"
    "                                  [--cut-after СЕКУНДЫ] [--hostile N] [--verbose]\n"
    "       brisvane-lab-world control --description ФАЙЛ ДЕЙСТВИЕ ...   (control --help)\n"
    "\n"
    "Поднимает на loopback лабораторный мир: серверы узлов (v2ray), проверочные адреса,\n"
    "списки подписок, заменители поиска репозиториев и архивы движка. Когда всё слушает,\n"
    "записывает описание мира в ФАЙЛ (JSON, см. docs/lab.md) и работает до SIGINT/SIGTERM\n"
    "или до конца родительского процесса; уходя, удаляет описание и всё, что запустил.\n"
    "\n"
    "  --description ФАЙЛ   куда записать описание (заменяется атомарно)\n"
    "  --nodes N            сколько узлов (по умолчанию 150, не больше 10000)\n"
    "  --engine ФАЙЛ        что упаковать в архивы движка (по умолчанию brisvane-lab-engine\n"
    "                       рядом с этой программой)\n"
    "  --seed S             зерно состава узлов (по умолчанию 1): то же зерно — тот же состав\n"
    "  --cut-after СЕКУНДЫ  через сколько узлы с обрывом (DPI) рвут соединения (по умолчанию 5)\n"
    "  --hostile N          ещё N враждебных узлов после состава (по умолчанию 0): на каждый\n"
    "                       запрос через них отвечают 200 и телом в 8 МиБ или бесконечным\n"
    "  --verbose            предупреждения v2ray в стандартный поток ошибок\n";

constexpr int MAX_NODES = 10000;

struct Arguments {
  fs::path description;
  lab::WorldOptions world;
};

int usage_error(const std::string& message) {
  std::fprintf(stderr, "brisvane-lab-world: %s\n\n%.*s", message.c_str(), static_cast<int>(USAGE.size()), USAGE.data());
  return 2;
}

template <typename Number>
bool parse_number(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

fs::path own_folder() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : self.parent_path();
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void on_signal(int) {}

}  // namespace

int main(int argc, char** argv) {
  // A client of a running world's control channel, nothing of a world itself.
  if (argc > 1 && std::string_view(argv[1]) == "control") {
    return lab::run_control_command(argc - 2, argv + 2);
  }
  // Signals are taken by sigwait on this thread alone: blocked before any
  // server thread exists, so every thread inherits the mask.
  sigset_t waited = stop_signals();
  sigaddset(&waited, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  // A handler of our own, never SIG_IGN (a shell gives background jobs an
  // ignored SIGINT), so that each of these stays pending for sigwait.
  struct sigaction pending_action {};
  pending_action.sa_handler = on_signal;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    sigaction(signal, &pending_action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);

  // Thousands of inbound ports are held at once while the node servers
  // start, and scans open hundreds of connections: the soft limit of
  // descriptors (often 1,024) goes up to the hard one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) {
    return 1;  // the parent ended before we could follow it
  }

  Arguments args;
  args.world.engine_file = own_folder() / "brisvane-lab-engine";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
      return 0;
    }
    if (arg == "--verbose") {
      args.world.verbose = true;
      continue;
    }
    if (!has_value) {
      return usage_error("неизвестный аргумент или нет значения: " + std::string(arg));
    }
    const std::string_view value = argv[++i];
    if (arg == "--description") {
      args.description = fs::path(std::string(value));
    } else if (arg == "--engine") {
      args.world.engine_file = fs::path(std::string(value));
    } else if (arg == "--nodes") {
      if (!parse_number(value, args.world.nodes) || args.world.nodes < 1 || args.world.nodes > MAX_NODES) {
        return usage_error("--nodes: нужно целое от 1 до " + std::to_string(MAX_NODES));
      }
    } else if (arg == "--seed") {
      if (!parse_number(value, args.world.seed)) {
        return usage_error("--seed: нужно целое неотрицательное число");
      }
    } else if (arg == "--hostile") {
      if (!parse_number(value, args.world.hostile) || args.world.hostile < 0 || args.world.hostile > MAX_NODES) {
        return usage_error("--hostile: нужно целое от 0 до " + std::to_string(MAX_NODES));
      }
    } else if (arg == "--cut-after") {
      char* end = nullptr;
      const std::string text(value);
      args.world.cut_after_s = std::strtod(text.c_str(), &end);
      if (end != text.c_str() + text.size() || !(args.world.cut_after_s > 0) || args.world.cut_after_s > 3600) {
        return usage_error("--cut-after: нужно число секунд больше 0 и не больше 3600");
      }
    } else {
      return usage_error("неизвестный аргумент: " + std::string(arg));
    }
  }
  if (args.description.empty()) {
    return usage_error("не указан --description");
  }
  std::error_code error;
  if (!fs::is_regular_file(args.world.engine_file, error)) {
    std::fprintf(stderr,
                 "brisvane-lab-world: файл движка не найден: %s\n"
                 "Соберите цель brisvane-lab-engine или укажите другой файл через --engine.\n",
                 args.world.engine_file.c_str());
    return 1;
  }
  const fs::path installed = lab::program_on_path("v2ray");
  if (installed.empty()) {
    std::fprintf(stderr,
                 "brisvane-lab-world: v2ray не найден в PATH; установите пакет v2ray (scripts/install-deps.sh)\n");
    return 1;
  }
  // Debian's v2ray, run as it is by an ordinary user, would lose the death
  // signal and hide its ports from us.
  const lab::V2rayProgram v2ray = lab::runnable_v2ray(installed);
  if (!v2ray.problem.empty()) {
    std::fprintf(stderr, "brisvane-lab-world: копии v2ray без capabilities нет (%s)\n", v2ray.problem.c_str());
  }
  args.world.v2ray = v2ray.path;

  const sigset_t stops = stop_signals();
  const lab::Pause pause = [&stops](std::chrono::milliseconds limit) {
    const timespec wait{static_cast<std::time_t>(limit.count() / 1000),
                        static_cast<long>(limit.count() % 1000) * 1000000};
    return sigtimedwait(&stops, nullptr, &wait) > 0;
  };

  int code = 0;
  try {
    lab::World world(args.world, pause);
    const brisvane::Json description = world.description();
    brisvane::files::write_file(args.description, brisvane::dump_json(description, brisvane::JSON_INDENT_2) + "\n");
    std::fprintf(stderr, "brisvane-lab-world: мир готов, узлов %zu; описание: %s\n", description["nodes"].size(),
                 args.description.c_str());
    for (;;) {
      int signal = 0;
      if (sigwait(&waited, &signal) != 0) {
        continue;
      }
      if (signal != SIGCHLD) {
        break;
      }
      // A node server dies of what a client sends through it (v2ray 4.34's
      // shadowsocks server panics on a UDP reply of more than about 2 KB):
      // it comes back, and the world goes on.
      try {
        const std::vector<std::string> said = world.restart_ended(pause);
        for (const std::string& line : said) {
          std::fprintf(stderr, "brisvane-lab-world: %s\n", line.c_str());
        }
        if (!said.empty()) {
          brisvane::files::write_file(args.description,
                                      brisvane::dump_json(world.description(), brisvane::JSON_INDENT_2) + "\n");
        }
      } catch (const lab::WorldStopped&) {
        break;
      } catch (const lab::WorldError& e) {
        std::fprintf(stderr, "brisvane-lab-world: %s\n", e.what());
        code = 1;
        break;
      }
    }
    fs::remove(args.description, error);
  } catch (const lab::WorldError& e) {
    std::fprintf(stderr, "brisvane-lab-world: %s\n", e.what());
    code = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brisvane-lab-world: ошибка: %s\n", e.what());
    code = 1;
  }
  return code;
}
