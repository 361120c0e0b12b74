// `brisvane scan` and `brisvane best`: a scan of the sources (or a quick
// re-test of the cached live nodes) with its progress on the console, and
// the ranked cache as a table.

#include "app/cli/commands.h"
#include "app/cli/plural.h"
#include "app/cli/scan_mediator.h"
#include "app/cli/scan_progress.h"
#include "app/cli/usage.h"
#include "async/cancelled.h"
#include "core/errors.h"
#include "core/logs.h"
#include "core/paths.h"
#include "core/state.h"
#include "core/text.h"
#include "engine/installation.h"
#include "harvest/sources.h"
#include "platform/interrupt.h"
#include "platform/terminal.h"
#include "scan/pipeline.h"
#include "supervision/ranker.h"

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
#include <thread>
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

logs::Logger& log() {
  return logs::get("cli");
}

// Accepts the text only if all of it is one non-negative number. "20" gives 20; "20x" leaves the x
// unread, "-5" parses but is negative, and "", "+5" or a value too big for long long fail in
// from_chars, so each of these gives nullopt.
std::optional<long long> whole_number(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// "Ошибка: …": the message alone for the failures whose message is written
// for the user, the kind too for anything else.
int report_failure(const std::exception& e) {
  const bool told =
      dynamic_cast<const EngineMissing*>(&e) != nullptr || dynamic_cast<const NothingToTest*>(&e) != nullptr;
  std::fprintf(stderr, "Ошибка: %s\n", text::printable(told ? std::string(e.what()) : error_text(e)).c_str());
  return EXIT_FAILED;
}

// Characters, not bytes: the texts are partly Cyrillic.
std::size_t width_of(std::string_view text) {
  std::size_t characters = 0;
  for (const char c : text) {
    // In UTF-8 the second and later bytes of a character have the form 10xxxxxx, so the mask
    // leaves 0x80 for them and they are not counted. "мс" is four bytes but two characters.
    characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return characters;
}

// Pads by characters because a printf field width counts bytes and would leave Cyrillic cells
// short. A text already as wide as the column comes back unchanged, so the unsigned subtraction
// cannot wrap.
std::string padded(std::string text, std::size_t width) {
  const std::size_t have = width_of(text);
  if (have < width) {
    text.append(width - have, ' ');
  }
  return text;
}

void print_summary(const pipeline::ScanOutcome& outcome, bool quick, Clock::Duration took) {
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
  if (!quick) {
    std::printf("не проверялись: без шифрования — %zu, без ответа на TCP-подключение — %zu\n", outcome.unencrypted,
                outcome.unreachable);
  }
  std::printf("проверено узлов: %zu, живых: %zu\n", outcome.results.size(), alive);
  std::printf("оборвались после выдержки (похоже на DPI): %zu\n", outcome.cut_after_hold);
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

// Ports passed, UDP not tested and sites failed read as "порты+ UDP? сайты-". The TLS note is
// added only for the unverified kind of protection.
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
  // The header is a row like the others, so its captions count towards the column widths and are
  // padded the same way.
  std::vector<Row> rows = {{"№", "узел", "страна", "задержка", "отметки", "оценка"}};
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const Result& r = ranked[i];
    char score[32];
    std::snprintf(score, sizeof score, "%.1f", r.score);
    // The place is simply the position in `ranked`, so the caller has to pass the list already in
    // order. An absent country or latency becomes a dash, keeping a zero latency distinct from an
    // unknown one.
    rows.push_back({std::to_string(i + 1), text::printable(r.endpoint),
                    r.country.empty() ? "—" : text::printable(r.country),
                    r.latency_ms ? std::to_string(std::llround(*r.latency_ms)) + " мс" : "—", marks_of(r), score});
  }
  // Five widths for six columns: the score comes last and needs no padding. The order of `cells`
  // below must match the indexes used when the rows are printed.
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

// Why the ranking left nothing of the cache: no live node at all, none of
// the country asked for, or live ones that the settings or the rules of
// ranking all leave out, said with how many and why.
std::string why_none_usable(const std::vector<Result>& results, const std::vector<std::string>& exclude_setting,
                            const std::string& asked_country) {
  const std::string country = ranker::country_code(asked_country);
  std::vector<std::string> excluded_codes;
  excluded_codes.reserve(exclude_setting.size());
  for (const std::string& code : exclude_setting) {
    excluded_codes.push_back(ranker::country_code(code));
  }
  std::size_t live = 0;
  std::size_t unencrypted = 0;
  std::size_t excluded = 0;
  std::vector<std::string> hit;  // the excluded countries they are of, in first-seen order
  for (const Result& result : results) {
    const std::string code = ranker::country_code(result.country);
    if (!result.alive || (!country.empty() && code != country)) {
      continue;
    }
    ++live;
    if (result.protection() == PROTECTION_NONE) {
      ++unencrypted;
    } else if (std::find(excluded_codes.begin(), excluded_codes.end(), code) != excluded_codes.end()) {
      ++excluded;
      if (std::find(hit.begin(), hit.end(), code) == hit.end()) {
        hit.push_back(code);
      }
    }
  }
  if (live == 0) {
    const bool any_live = std::any_of(results.begin(), results.end(), [](const Result& r) { return r.alive; });
    return country.empty() || !any_live ? "живых узлов в кеше нет — сначала brisvane scan"
                                        : "живых узлов этой страны в кеше нет";
  }
  std::vector<std::string> reasons;
  if (excluded > 0) {
    std::string codes;
    for (const std::string& code : hit) {
      codes += (codes.empty() ? "" : ", ") + text::printable(code);
    }
    reasons.push_back(std::to_string(excluded) + " — из стран, исключённых настройкой «exclude» (" + codes + ")");
  }
  if (unencrypted > 0) {
    reasons.push_back(std::to_string(unencrypted) + " — без шифрования, такие не используются");
  }
  // With a country, the rest are those through which its own sites do not open.
  if (const std::size_t rest = live - excluded - unencrypted; rest > 0) {
    reasons.push_back(std::to_string(rest) + " — через них не открываются сайты этой страны");
  }
  std::string told = "в кеше " + counted(live, LIVE_NODES) + (country.empty() ? "" : " страны " + country) +
                     (live == 1 ? ", но он отсеян: " : ", но все они отсеяны: ");
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    told += (i == 0 ? "" : "; ") + reasons[i];
  }
  if (excluded > 0) {
    told += ". Список «exclude» задаётся в settings.json";
  }
  return told;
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
        return usage_error("--limit ждёт целое число от 0 до 1000000", SCAN_USAGE, UsageGap::None);
      }
      limit = static_cast<int>(*value);
      ++i;
    } else {
      return usage_error("Неизвестный параметр: " + text::printable(arg), SCAN_USAGE, UsageGap::None);
    }
  }
  const Clock::TimePoint started = context.clock->now();
  ScanProgress progress(platform::is_terminal(platform::Stream::Error), *context.clock, started,
                        [](std::string_view text) {
                          std::fwrite(text.data(), 1, text.size(), stderr);
                          std::fflush(stderr);
                        });
  // Before any thread starts, so that every thread leaves the interrupt to it.
  std::stop_source stop;
  const platform::InterruptStop interrupt(stop, [&progress] { progress.line("прерываю сканирование..."); });
  // The live line's timer: results do not come during the hold.
  const std::jthread ticker([&progress, &context](const std::stop_token& ticking) {
    while (context.clock->sleep_for(REDRAW_INTERVAL, ticking)) {
      progress.tick();
    }
  });
  std::filesystem::path exe;
  try {
    open_data_folder(context);
    exe = engine::engine_path(context.data, context.env.engine);
    (void)sources::sync_defaults(context.data.sources_file, sources::SourceLists::of(context.env));
  } catch (const std::exception& e) {
    return report_failure(e);
  }

  ScanMediator mediator(context.env, *context.clock, context.data.discovered_file);
  pipeline::Pipeline scanning(context.data, context.env, *context.clock, mediator);
  const pipeline::ScanRequest request{
      .limit = limit,
      .kind = kind,
      .discover = context.settings.discover() ? pipeline::Discovery::On : pipeline::Discovery::Off,
  };
  const pipeline::ScanCallbacks callbacks{
      .on_result = [&progress](const Result& result) { progress.result(result); },
      .on_ready = [&progress](std::size_t total) { progress.ready(total); },
      .on_stage = [&progress](const std::string& message) { progress.line(message); },
  };
  pipeline::ScanOutcome outcome;
  try {
    outcome = scanning.scan(exe, request, callbacks, stop.get_token());
  } catch (const async::Cancelled&) {
    progress.end_line();
    log().warning("сканирование прервано");
    std::fputs("сканирование прервано, прежние результаты на месте\n", stderr);
    // As the signal itself would have ended the process.
    return 128 + (interrupt.interrupted() ? interrupt.signal_number() : SIGINT);
  } catch (const NothingToTest& e) {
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
  if (outcome.learning_not_saved) {
    // The results stand: the user sees them, and which file is missing.
    log().warning("сканирование: %s", outcome.learning_not_saved->message.c_str());
    std::fprintf(stderr, "Ошибка: %s\n", text::printable(outcome.learning_not_saved->message).c_str());
    return EXIT_FAILED;
  }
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
        return usage_error("--country ждёт двухбуквенный код страны, например DE", BEST_USAGE, UsageGap::None);
      }
      country = args[++i];
    } else if (arg == "--top") {
      const std::optional<long long> value = i + 1 < args.size() ? whole_number(args[i + 1]) : std::nullopt;
      if (!value || *value < 1 || *value > 100'000) {
        return usage_error("--top ждёт целое число от 1 до 100000", BEST_USAGE, UsageGap::None);
      }
      top = static_cast<std::size_t>(*value);
      ++i;
    } else {
      return usage_error("Неизвестный параметр: " + text::printable(arg), BEST_USAGE, UsageGap::None);
    }
  }
  try {
    open_data_folder(context);
    state::CachedResults cache = state::load_results(context.data.cache_file);
    if (!cache.unreadable.empty()) {
      // Not the same as an empty cache: a scan would not fix it.
      std::fprintf(stderr, "Ошибка: не удалось прочитать результаты %s (%s)\n",
                   text::printable(paths::to_utf8(context.data.cache_file)).c_str(),
                   text::printable(cache.unreadable).c_str());
      return EXIT_FAILED;
    }
    ScanMediator mediator(context.env, *context.clock, context.data.discovered_file);
    pipeline::Pipeline scanning(context.data, context.env, *context.clock, mediator);
    const std::vector<std::string> exclude = context.settings.exclude();
    const std::vector<Result> ranked = scanning.best(
        top, {.prefer = context.settings.prefer(), .exclude = exclude, .country = country, .results = cache.results});
    if (ranked.empty()) {
      std::fprintf(stderr, "%s\n", why_none_usable(cache.results, exclude, country).c_str());
      return EXIT_RAN;
    }
    print_best(ranked);
    return EXIT_RAN;
  } catch (const std::exception& e) {
    return report_failure(e);
  }
}

}  // namespace brisvane::cli
