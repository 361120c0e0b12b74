// `brisvane scan` and `brisvane best`: a scan of the sources (or a quick
// re-test of the cached live nodes) with its progress on the console, and
// the ranked cache as a table.

#include "app/cli/commands.h"
#include "app/cli/scan_mediator.h"
#include "async/cancelled.h"
#include "core/errors.h"
#include "core/logs.h"
#include "core/text.h"
#include "engine/installation.h"
#include "scan/pipeline.h"
#include "harvest/sources.h"
#include "platform/interrupt.h"
#include "platform/terminal.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brisvane::cli {

namespace {

constexpr const char* SCAN_USAGE =
    "Использование: brisvane scan [--quick] [--limit N]\n"
    "\n"
    "Скачивает источники из sources.txt (и найденные, если поиск включён), проверяет\n"
    "выборку узлов через движок вместе с живыми узлами прошлого раза и сохраняет\n"
    "результаты. --quick перепроверяет только живые узлы из кеша. --limit N — размер\n"
    "выборки (по умолчанию 1200, 0 — все узлы). Ctrl-C прерывает сканирование,\n"
    "прежние результаты остаются.\n";
constexpr const char* BEST_USAGE =
    "Использование: brisvane best [--country КОД] [--top N]\n"
    "\n"
    "Лучшие узлы из результатов последнего сканирования, в том порядке, в каком они\n"
    "пойдут в подключение (по умолчанию 20; страны из настроек prefer и exclude\n"
    "учитываются).\n";

// A scan the user starts samples as many nodes as the application's own.
constexpr int USER_SCAN_LIMIT = 1200;
constexpr std::size_t BEST_TOP = 20;
// Redraws of the live line a second, at most.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);
constexpr std::size_t BAR_WIDTH = 24;

logs::Logger& log() {
  return logs::get("cli");
}

std::optional<long long> whole_number(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

int usage_error(const std::string& what, const char* usage) {
  std::fprintf(stderr, "%s\n%s", text::printable(what).c_str(), usage);
  return EXIT_USAGE;
}

// "Ошибка: …": the message alone for the failures whose message is written
// for the user, the kind too for anything else.
int report_failure(const std::exception& e) {
  const bool told =
      dynamic_cast<const EngineMissing*>(&e) != nullptr || dynamic_cast<const LookupError*>(&e) != nullptr;
  std::fprintf(stderr, "Ошибка: %s\n", text::printable(told ? std::string(e.what()) : error_text(e)).c_str());
  return EXIT_FAILED;
}

// Characters, not bytes: the texts are partly Cyrillic.
std::size_t width_of(std::string_view text) {
  std::size_t characters = 0;
  for (const char c : text) {
    characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return characters;
}

std::string padded(std::string text, std::size_t width) {
  const std::size_t have = width_of(text);
  if (have < width) {
    text.append(width - have, ' ');
  }
  return text;
}

std::string duration_text(std::chrono::steady_clock::duration took) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  if (seconds < 60) {
    return std::to_string(seconds) + " с";
  }
  return std::to_string(seconds / 60) + " мин " + std::to_string(seconds % 60) + " с";
}

// The progress of the tests on standard error: one line redrawn in place on
// a terminal, plain lines at every tenth otherwise (a log or a pipe).
class ScanProgress {
 public:
  ScanProgress(bool terminal, Clock& clock) : terminal_(terminal), clock_(clock) {}

  void stage(const std::string& message) {
    end_line();
    std::fprintf(stderr, "%s\n", message.c_str());
  }

  void ready(std::size_t total) {
    total_ = total;
    std::fprintf(stderr, "проверяю %zu узлов...\n", total);
  }

  void result(const Result& result) {
    ++done_;
    alive_ += result.alive ? 1 : 0;
    if (terminal_) {
      const Clock::TimePoint now = clock_.now();
      if (done_ == total_ || !drawn_at_ || now - *drawn_at_ >= REDRAW_INTERVAL) {
        drawn_at_ = now;
        const std::size_t filled = total_ == 0 ? BAR_WIDTH : done_ * BAR_WIDTH / total_;
        std::fprintf(stderr, "\r[%s%s] %s\x1b[K", std::string(filled, '#').c_str(),
                     std::string(BAR_WIDTH - std::min(filled, BAR_WIDTH), '.').c_str(), counts().c_str());
        std::fflush(stderr);
        open_ = true;
      }
    } else {
      const std::size_t step = std::max<std::size_t>(1, total_ / 10);
      if (done_ % step == 0 || done_ == total_) {
        std::fprintf(stderr, "%s\n", counts().c_str());
      }
    }
  }

  // Leaves the live line, if one is drawn, so that what follows starts on a line of its own.
  void end_line() {
    if (open_) {
      std::fputc('\n', stderr);
      open_ = false;
    }
  }

 private:
  [[nodiscard]] std::string counts() const {
    return "проверено " + std::to_string(done_) + " из " + std::to_string(total_) + ", живых " + std::to_string(alive_);
  }

  bool terminal_;
  Clock& clock_;
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  std::size_t alive_ = 0;
  std::optional<Clock::TimePoint> drawn_at_;
  bool open_ = false;
};

void print_summary(const pipeline::ScanOutcome& outcome, bool quick, std::chrono::steady_clock::duration took) {
  if (quick) {
    std::printf("быстрая проверка: только живые узлы из кеша\n");
  } else {
    std::size_t working = 0;
    std::size_t failed = 0;
    std::size_t listed = 0;
    for (const fetchers::SourceReport& entry : outcome.report) {
      failed += entry.error.empty() ? 0 : 1;
      working += entry.error.empty() && entry.count > 0 ? 1 : 0;
      listed += entry.count;
    }
    std::printf("источников: %zu, рабочих: %zu, недоступно: %zu, узлов в них: %zu\n", outcome.report.size(), working,
                failed, listed);
  }
  std::size_t alive = 0;
  std::vector<std::pair<std::string, std::size_t>> countries;
  std::unordered_map<std::string, std::size_t> index;
  for (const Result& result : outcome.results) {
    if (!result.alive) {
      continue;
    }
    ++alive;
    const std::string country = result.country.empty() ? "??" : result.country;
    const auto [place, added] = index.try_emplace(country, countries.size());
    if (added) {
      countries.emplace_back(country, 0);
    }
    ++countries[place->second].second;
  }
  std::stable_sort(countries.begin(), countries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::printf("проверено узлов: %zu, живых: %zu\n", outcome.results.size(), alive);
  std::string by_country;
  for (const auto& [country, count] : countries) {
    by_country += (by_country.empty() ? "" : ", ") + text::printable(country) + " " + std::to_string(count);
  }
  std::printf("живые по странам: %s\n", by_country.empty() ? "нет" : by_country.c_str());
  std::printf("время: %s\n", duration_text(took).c_str());
}

char mark(const std::optional<bool>& passed) {
  if (!passed) {
    return '?';
  }
  return *passed ? '+' : '-';
}

std::string marks_of(const Result& result) {
  std::string marks =
      std::string("порты") + mark(result.ports_ok) + " UDP" + mark(result.udp_ok) + " сайты" + mark(result.local_ok);
  if (result.protection() == PROTECTION_UNVERIFIED) {
    marks += " TLS?";
  }
  return marks;
}

void print_best(const std::vector<Result>& ranked) {
  struct Row {
    std::string place, endpoint, country, latency, marks, score;
  };
  std::vector<Row> rows = {{"№", "узел", "страна", "задержка", "отметки", "оценка"}};
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const Result& r = ranked[i];
    char score[32];
    std::snprintf(score, sizeof score, "%.1f", r.score);
    rows.push_back({std::to_string(i + 1), text::printable(r.endpoint),
                    r.country.empty() ? "—" : text::printable(r.country),
                    r.latency_ms ? std::to_string(std::llround(*r.latency_ms)) + " мс" : "—", marks_of(r), score});
  }
  std::size_t widths[5] = {};
  for (const Row& row : rows) {
    const std::string* cells[5] = {&row.place, &row.endpoint, &row.country, &row.latency, &row.marks};
    for (std::size_t c = 0; c < 5; ++c) {
      widths[c] = std::max(widths[c], width_of(*cells[c]));
    }
  }
  for (const Row& row : rows) {
    std::printf("%s  %s  %s  %s  %s  %s\n", padded(row.place, widths[0]).c_str(),
                padded(row.endpoint, widths[1]).c_str(), padded(row.country, widths[2]).c_str(),
                padded(row.latency, widths[3]).c_str(), padded(row.marks, widths[4]).c_str(), row.score.c_str());
  }
  std::printf("\nотметки: + проверка пройдена, - не пройдена, ? не проверялось; TLS? — сертификат не проверяется\n");
}

}  // namespace

int run_scan(AppContext& context, Args args) {
  auto kind = pipeline::ScanKind::Full;
  int limit = USER_SCAN_LIMIT;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(SCAN_USAGE, stdout);
      return EXIT_RAN;
    }
    if (arg == "--quick") {
      kind = pipeline::ScanKind::Quick;
    } else if (arg == "--limit") {
      const std::optional<long long> value = i + 1 < args.size() ? whole_number(args[i + 1]) : std::nullopt;
      if (!value || *value > 1'000'000) {
        return usage_error("--limit ждёт целое число от 0 до 1000000", SCAN_USAGE);
      }
      limit = static_cast<int>(*value);
      ++i;
    } else {
      return usage_error("Неизвестный параметр: " + arg, SCAN_USAGE);
    }
  }
  // Before any thread starts, so that every thread leaves the interrupt to it.
  std::stop_source stop;
  const platform::InterruptStop interrupt(stop, [] { std::fputs("\nпрерываю сканирование...\n", stderr); });
  std::filesystem::path exe;
  try {
    open_data_folder(context);
    exe = engine::engine_path(context.data, context.env.engine);
    (void)fetchers::sync_defaults(context.data.sources_file, fetchers::SourceLists::of(context.env));
  } catch (const std::exception& e) {
    return report_failure(e);
  }

  ScanMediator mediator(context.env, *context.clock, context.data.discovered_file);
  pipeline::Pipeline scanning(context.data, context.env, *context.clock, mediator);
  ScanProgress progress(platform::is_terminal(platform::Stream::Error), *context.clock);
  const pipeline::ScanRequest request{
      .limit = limit,
      .kind = kind,
      .discover = context.settings.discover() ? pipeline::Discovery::On : pipeline::Discovery::Off,
  };
  const pipeline::ScanCallbacks callbacks{
      .on_result = [&progress](const Result& result) { progress.result(result); },
      .on_ready = [&progress](std::size_t total) { progress.ready(total); },
      .on_stage = [&progress](const std::string& message) { progress.stage(message); },
  };
  const Clock::TimePoint started = context.clock->now();
  pipeline::ScanOutcome outcome;
  try {
    outcome = scanning.scan(exe, request, callbacks, stop.get_token());
  } catch (const async::Cancelled&) {
    progress.end_line();
    log().warning("сканирование прервано");
    std::fputs("сканирование прервано, прежние результаты на месте\n", stderr);
    // As the signal itself would have ended the process.
    return 128 + (interrupt.interrupted() ? interrupt.signal_number() : SIGINT);
  } catch (const LookupError& e) {
    progress.end_line();
    log().warning("сканирование: %s", e.what());
    return report_failure(e);
  } catch (const std::exception& e) {
    progress.end_line();
    log().exception("сканирование не удалось");
    return report_failure(e);
  }
  progress.end_line();
  print_summary(outcome, kind == pipeline::ScanKind::Quick, context.clock->now() - started);
  return EXIT_RAN;
}

int run_best(AppContext& context, Args args) {
  std::string country;
  std::size_t top = BEST_TOP;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(BEST_USAGE, stdout);
      return EXIT_RAN;
    }
    if (arg == "--country") {
      if (i + 1 >= args.size() || args[i + 1].size() != 2 ||
          !std::all_of(args[i + 1].begin(), args[i + 1].end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); })) {
        return usage_error("--country ждёт двухбуквенный код страны, например DE", BEST_USAGE);
      }
      country = args[++i];
    } else if (arg == "--top") {
      const std::optional<long long> value = i + 1 < args.size() ? whole_number(args[i + 1]) : std::nullopt;
      if (!value || *value < 1 || *value > 100'000) {
        return usage_error("--top ждёт целое число от 1 до 100000", BEST_USAGE);
      }
      top = static_cast<std::size_t>(*value);
      ++i;
    } else {
      return usage_error("Неизвестный параметр: " + arg, BEST_USAGE);
    }
  }
  try {
    open_data_folder(context);
    ScanMediator mediator(context.env, *context.clock, context.data.discovered_file);
    pipeline::Pipeline scanning(context.data, context.env, *context.clock, mediator);
    const std::vector<Result> ranked = scanning.best(
        top, {.prefer = context.settings.prefer(), .exclude = context.settings.exclude(), .country = country});
    if (ranked.empty()) {
      std::fputs(
          country.empty() ? "живых узлов в кеше нет — сначала brisvane scan\n" : "живых узлов этой страны в кеше нет\n",
          stderr);
      return EXIT_RAN;
    }
    print_best(ranked);
    return EXIT_RAN;
  } catch (const std::exception& e) {
    return report_failure(e);
  }
}

}  // namespace brisvane::cli
