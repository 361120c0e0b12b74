// The scan pipeline: sources, downloads, sample, pre-filter, tests, the
// results cache and what the ratings and the profile learn.

#include "scan/pipeline.h"

#include "async/cancelled.h"
#include "async/run_blocking.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/state.h"
#include "harvest/sources.h"
#include "scan/profile.h"
#include "scan/sampling.h"
#include "scan/source_stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace brisvane::pipeline {

namespace {

logs::Logger& log() {
  return logs::get("pipeline");
}

void tell(const StageCb& on_stage, const std::string& message) {
  if (on_stage) {
    on_stage(message);
  }
}

// One asynchronous step on a loop of its own. A scan asked to stop starts
// no further step, whether or not the last one noticed the stop.
template <typename T>
T step(boost::asio::awaitable<T> task, const std::stop_token& stop) {
  if (stop.stop_requested()) {
    throw async::Cancelled();
  }
  return async::run_blocking(std::move(task), stop);
}

// A share as "%.0f" prints it: rounded half to even.
long long whole(double value) {
  return static_cast<long long>(std::nearbyint(value));
}

template <typename T>
std::string joined(const std::vector<T>& values) {
  std::string out;
  for (const T& value : values) {
    if (!out.empty()) {
      out += ", ";
    }
    if constexpr (std::is_same_v<T, std::string>) {
      out += value;
    } else {
      out += std::to_string(value);
    }
  }
  return out;
}

// Texts with their counts, most frequent first; equal counts in order of
// first occurrence.
std::vector<std::pair<std::string, std::size_t>> tally(const std::vector<std::string>& texts) {
  std::vector<std::pair<std::string, std::size_t>> counts;
  std::unordered_map<std::string, std::size_t> index;
  for (const std::string& text : texts) {
    const auto [place, added] = index.try_emplace(text, counts.size());
    if (added) {
      counts.emplace_back(text, 0);
    }
    ++counts[place->second].second;
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return counts;
}

void log_source_report(const fetchers::FetchReport& report) {
  for (const fetchers::SourceReport& entry : report) {
    if (!entry.error.empty()) {
      log().warning("источник недоступен: %s — %s", entry.url, entry.error);
    } else {
      log().info("источник: %s узлов из %s", entry.count, entry.url);
    }
  }
}

// The results cut off after the hold: their error is the hold text, which names DPI.
std::size_t cut_after_hold(const std::vector<Result>& results) {
  return static_cast<std::size_t>(std::count_if(results.begin(), results.end(), [](const Result& result) {
    return result.error.find("DPI") != std::string::npos;
  }));
}

// Why so few lived, for whoever reads the log after a bad scan.
void log_survival(const std::vector<Result>& results) {
  std::size_t alive = 0;
  const std::size_t cut = cut_after_hold(results);
  std::vector<std::string> errors;
  std::vector<std::string> live_protocols;
  for (const Result& result : results) {
    if (result.alive) {
      ++alive;
      live_protocols.push_back(result.protocol);
    } else {
      errors.push_back(result.error);
    }
  }
  log().info("живых %s из %s", alive, results.size());
  if (cut > 0) {
    log().warning("оборвались после выдержки: %s (соединение душит DPI)", cut);
  }
  if (results.empty() || alive * 10 >= results.size()) {
    return;
  }
  std::string reasons;
  const auto counted = tally(errors);
  for (std::size_t i = 0; i < counted.size() && i < LOW_SURVIVAL_REASONS; ++i) {
    if (!reasons.empty()) {
      reasons += ", ";
    }
    reasons += counted[i].first + " x" + std::to_string(counted[i].second);
  }
  log().warning("живых мало (%.0f%%). Причины отказов: %s",
                whole(100.0 * static_cast<double>(alive) / static_cast<double>(results.size())), reasons);
  std::string survivors;
  for (const auto& [protocol, count] : tally(live_protocols)) {
    if (!survivors.empty()) {
      survivors += ", ";
    }
    survivors += protocol + " " + std::to_string(count);
  }
  log().info("выжившие по протоколам: %s", survivors.empty() ? std::string("нет") : survivors);
}

// A store the scan replaces must be readable first: one it cannot read it
// would replace with what this scan alone found, and a folder in its place
// would fail the save only after all the tests. `what` names its contents
// (accusative).
void refuse_unreadable(const std::filesystem::path& file, const std::string& unreadable, std::string_view what) {
  if (unreadable.empty()) {
    return;
  }
  const std::string path = paths::to_utf8(file);
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    throw FileError("сканирование не начато: на месте файла " + path + " папка, и сканированию некуда сохранить " +
                    std::string(what) + " — уберите её");
  }
  throw FileError("сканирование не начато: " + path + " не читается (" + unreadable +
                  "), а сканирование заменило бы его и потеряло " + std::string(what));
}

void refuse_unreadable(const std::filesystem::path& file, std::string_view what) {
  const Outcome<std::optional<std::string>> read = files::read_file_checked(file);
  if (!read) {
    refuse_unreadable(file, read.failure().message.empty() ? std::string("нет доступа") : read.failure().message,
                      what);
  }
}

}  // namespace

Pipeline::Pipeline(paths::DataDir data, const Environment& env, Clock& clock, Mediator& mediator)
    : data_(std::move(data)), env_(env), clock_(clock), mediator_(mediator) {}

std::vector<std::string> Pipeline::source_urls(Discovery discover, const StageCb& on_stage,
                                               const std::stop_token& stop) {
  std::vector<std::string> own = sources::load_sources(data_.sources_file, sources::SourceLists::of(env_));
  if (discover == Discovery::Off) {
    return own;
  }
  tell(on_stage, "ищу новые источники...");
  if (stop.stop_requested()) {
    throw async::Cancelled();
  }
  std::vector<std::string> found;
  try {
    found = mediator_.discovered_sources(stop);
  } catch (...) {
    // A stop is the caller's, not a failed search.
    if (async::is_cancellation(std::current_exception())) {
      throw;
    }
    log().exception("поиск источников не удался");
    found.clear();
  }
  const source_stats::SourceStats stats = source_stats::load(data_.source_stats_file);
  const std::unordered_set<std::string> own_set(own.begin(), own.end());
  std::vector<std::string> fresh;
  for (const std::string& url : found) {
    if (!own_set.contains(url) && !source_stats::is_dead(stats.get(url))) {
      fresh.push_back(url);
    }
  }
  log().info("источники: своих %s, найдено %s, из них списано %s", own.size(), found.size(),
             found.size() - fresh.size());
  own.insert(own.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  return own;
}

Collected Pipeline::collect_nodes(const CollectRequest& request, const StageCb& on_stage, const std::stop_token& stop) {
  std::vector<std::string> urls = source_urls(request.discover, on_stage, stop);
  tell(on_stage, "качаю " + std::to_string(urls.size()) + " списков узлов...");
  fetchers::FetchResult fetched = step(mediator_.fetch_all(std::move(urls)), stop);

  std::vector<Node> nodes;
  nodes.reserve(fetched.nodes.size());
  for (Node& node : fetched.nodes) {
    if (!request.skip_keys.contains(node.key())) {
      nodes.push_back(std::move(node));
    }
  }
  log_source_report(fetched.report);
  log().info("уникальных узлов: %s", nodes.size());

  const std::size_t unencrypted =
      std::erase_if(nodes, [](const Node& node) { return node.protection() == PROTECTION_NONE; });
  const NodeFilters& filters = request.filters;
  if (!filters.protocols.empty()) {
    std::erase_if(nodes, [&](const Node& node) {
      return std::find(filters.protocols.begin(), filters.protocols.end(), node.protocol) == filters.protocols.end();
    });
    log().info("фильтр по протоколам %s: осталось %s", joined(filters.protocols), nodes.size());
  }
  if (!filters.ports.empty()) {
    std::erase_if(nodes, [&](const Node& node) {
      return std::find(filters.ports.begin(), filters.ports.end(), node.port) == filters.ports.end();
    });
    log().info("фильтр по портам %s: осталось %s", joined(filters.ports), nodes.size());
  }

  if (request.limit != 0) {
    sampling::SampleBias bias;
    const profile::NetworkProfile learned = profile::load(data_.profile_file);
    if (profile::has_data(learned)) {
      bias.scorer = profile::scorer(learned);
      log().info("выборка смещена в сторону того, что выживало на этой сети");
    }
    auto stats = std::make_shared<const source_stats::SourceStats>(source_stats::load(data_.source_stats_file));
    bias.source_weight = [stats](std::string_view source) { return source_stats::alive_rate(stats->get(source)); };
    nodes = sampling::balanced_sample(std::move(nodes), request.limit, bias, mediator_.random());
  }
  return Collected{std::move(nodes), std::move(fetched.report), unencrypted};
}

namespace {

std::vector<Node> alive_nodes_of(const std::vector<Result>& results) {
  std::vector<Node> nodes;
  for (const Result& result : results) {
    if (result.alive) {
      nodes.push_back(result.as_node());
    }
  }
  return nodes;
}

}  // namespace

std::vector<Node> Pipeline::cached_alive_nodes() const {
  return alive_nodes_of(state::load_results(data_.cache_file).results);
}

std::vector<Result> Pipeline::run_tests(const std::filesystem::path& exe, std::vector<Node> nodes,
                                        const tester::TestOptions& opts, const tester::ProgressCb& on_result,
                                        const std::stop_token& stop) {
  return step(mediator_.test_all(exe, std::move(nodes), opts, on_result), stop);
}

ScanOutcome Pipeline::scan(const std::filesystem::path& exe, const ScanRequest& request, const ScanCallbacks& callbacks,
                           const std::stop_token& stop) {
  const bool quick = request.kind == ScanKind::Quick;
  const state::CachedResults cache = state::load_results(data_.cache_file);
  refuse_unreadable(data_.cache_file, cache.unreadable, "прежние результаты");
  if (!quick) {
    refuse_unreadable(data_.profile_file, "профиль сети");
    refuse_unreadable(data_.source_stats_file, "оценки источников");
  }
  std::vector<Node> nodes = alive_nodes_of(cache.results);
  std::unordered_set<std::string> cached_keys;
  for (const Node& node : nodes) {
    cached_keys.insert(node.key());
  }
  fetchers::FetchReport report;
  std::size_t unencrypted = 0;
  std::size_t unreachable = 0;
  if (quick) {
    if (nodes.empty()) {
      throw NothingToTest(std::string(NO_LIVE_CACHED));
    }
  } else {
    Collected fresh = collect_nodes(
        CollectRequest{
            .limit = request.limit, .filters = request.filters, .discover = request.discover, .skip_keys = cached_keys},
        callbacks.on_stage, stop);
    report = std::move(fresh.report);
    unencrypted = fresh.unencrypted;
    if (fresh.nodes.empty() && nodes.empty()) {
      throw NothingToTest(std::string(request.filters.any() ? FILTERS_LEFT_NOTHING : NOTHING_RECEIVED));
    }
    tell(callbacks.on_stage, "отсеиваю недоступные из " + std::to_string(fresh.nodes.size()) + "...");
    const std::size_t sampled = fresh.nodes.size();
    const Clock::TimePoint started = clock_.now();
    std::vector<Node> reachable =
        step(mediator_.filter_reachable(std::move(fresh.nodes), PREFILTER_CONCURRENCY, PREFILTER_TIMEOUT_S), stop);
    const double took_s = std::chrono::duration<double>(clock_.now() - started).count();
    log().info("TCP-отсев: доступно %s из %s за %.0f с", reachable.size(), sampled, whole(took_s));
    unreachable = sampled - reachable.size();
    // Cached nodes skip the pre-filter: they worked last time.
    nodes.insert(nodes.end(), std::make_move_iterator(reachable.begin()), std::make_move_iterator(reachable.end()));
  }

  log().info("проверяю %s узлов (быстрый режим: %s)", nodes.size(), quick);
  if (callbacks.on_ready) {
    callbacks.on_ready(nodes.size());
  }
  std::vector<Result> results;
  if (!nodes.empty()) {
    results = run_tests(exe, std::move(nodes), request.test, callbacks.on_result, stop);
  }
  // A stop that came as the last test ended still leaves the old cache.
  if (stop.stop_requested()) {
    throw async::Cancelled();
  }
  state::save_results(results, data_.cache_file, clock_);

  std::string not_learned;  // what of the learning could not be saved
  if (!quick) {
    // Re-tests of cached nodes teach neither store: they were chosen for
    // having worked. Nor do nodes whose engine died under them.
    std::vector<Result> sampled;
    for (const Result& result : results) {
      if (!cached_keys.contains(result.key) && result.error != tester::ENGINE_GONE) {
        sampled.push_back(result);
      }
    }
    // Each store on its own: one that cannot be written keeps the other from nothing.
    try {
      profile::update(sampled, data_.profile_file, clock_);
    } catch (const FileError& e) {
      not_learned = std::string("профиль сети не записан: ") + e.what();
    }
    try {
      source_stats::SourceStats stats = source_stats::load(data_.source_stats_file);
      source_stats::update(stats, sampled, clock_);
      source_stats::save(stats, data_.source_stats_file);
    } catch (const FileError& e) {
      not_learned += (not_learned.empty() ? "" : "; ") + std::string("оценки источников не записаны: ") + e.what();
    }
  }
  log_survival(results);
  const std::size_t cut = cut_after_hold(results);
  ScanOutcome outcome{std::move(results), std::move(report), unencrypted, unreachable, cut};
  if (!not_learned.empty()) {
    outcome.learning_not_saved =
        Failure{"FileError", "результаты проверки сохранены в " + paths::to_utf8(data_.cache_file.filename()) +
                                 ", но " + not_learned};
  }
  return outcome;
}

std::size_t Pipeline::recheck_unmarked(const std::filesystem::path& exe, const std::vector<Result>& candidates,
                                       const std::stop_token& stop) {
  // One test per node, however often the candidate lists name it.
  std::vector<Node> nodes;
  std::unordered_set<std::string> keys;
  for (const Result& candidate : candidates) {
    if ((!candidate.ports_ok || !candidate.udp_ok) && keys.insert(candidate.key).second) {
      nodes.push_back(candidate.as_node());
    }
  }
  if (nodes.empty()) {
    return 0;
  }
  log().info("допроверяю кандидатов без отметок: %s", nodes.size());
  tester::TestOptions opts;
  opts.hold_s = tester::Seconds(0.0);
  std::unordered_map<std::string, Result> fresh;
  for (Result& result : run_tests(exe, std::move(nodes), opts, {}, stop)) {
    // An engine that died says nothing of its nodes: their entries stay.
    if (result.error == tester::ENGINE_GONE) {
      continue;
    }
    std::string key = result.key;
    fresh.insert_or_assign(std::move(key), std::move(result));
  }
  if (stop.stop_requested()) {
    throw async::Cancelled();
  }
  state::CachedResults cache = state::load_results(data_.cache_file);
  for (Result& cached : cache.results) {
    const auto found = fresh.find(cached.key);
    if (found == fresh.end()) {
      continue;
    }
    cached.alive = found->second.alive;
    cached.error = found->second.error;
    cached.ports_ok = found->second.ports_ok;
    cached.local_ok = found->second.local_ok;
    cached.udp_ok = found->second.udp_ok;
  }
  state::save_results(cache.results, data_.cache_file, clock_);
  return fresh.size();
}

std::vector<Result> Pipeline::best(std::size_t top, const BestRequest& request) {
  std::vector<Result> results = request.results ? *request.results : state::load_results(data_.cache_file).results;
  std::vector<Result> ranked = mediator_.rank(std::move(results), request);
  if (ranked.size() > top) {
    ranked.resize(top);
  }
  return ranked;
}

tester::Exit probe_exit(int port, const Environment& env, tester::Seconds timeout, const std::stop_token& stop) {
  return async::run_blocking(tester::probe_exit(port, env, timeout), stop);
}

}  // namespace brisvane::pipeline
