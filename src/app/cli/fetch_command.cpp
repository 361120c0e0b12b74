// `brisvane fetch` and `brisvane discover`: the downloads and the source
// search of a scan, run on their own and reported on the console.

#include "app/cli/commands.h"
#include "app/cli/plural.h"
#include "app/cli/usage.h"
#include "async/run_blocking.h"
#include "core/errors.h"
#include "core/text.h"
#include "harvest/discovery.h"
#include "harvest/fetchers.h"
#include "harvest/sources.h"
#include "net/tls.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace brisvane::cli {

namespace {

// Runs the download of node lists and the search for new sources as two separate commands. Both
// read their arguments first, then open the data folder, do the work and print the results.
// Results go to standard output while progress and errors go to standard error, so the output can
// be piped. An exception from the work ends either command through the same failure report.
constexpr const char* FETCH_USAGE = "Использование: brisvane fetch [URL...]\n";
constexpr const char* DISCOVER_USAGE = "Использование: brisvane discover [--force]\n";

int report_failure(const std::exception& e) {
  std::fprintf(stderr, "Ошибка: %s\n", text::printable(error_text(e)).c_str());
  return EXIT_FAILED;
}

}  // namespace

int run_fetch(AppContext& context, Args args) {
  std::vector<std::string> urls;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(FETCH_USAGE, stdout);
      return EXIT_RAN;
    }
    if (arg.starts_with("-")) {
      return usage_error("Неизвестный параметр: " + text::printable(arg), FETCH_USAGE, UsageGap::None);
    }
    urls.push_back(arg);
  }
  try {
    open_data_folder(context);
    if (urls.empty()) {
      urls = sources::load_sources(context.data.sources_file, sources::SourceLists::of(context.env));
    }
    std::fprintf(stderr, "качаю %s...\n", counted(urls.size(), NODE_LISTS).c_str());
    const fetchers::FetchResult result = async::run_blocking(
        fetchers::fetch_all(urls, fetchers::FetchOptions{.tls = net::trust_for(context.env.ca_bundle)}));
    for (const fetchers::SourceReport& entry : result.report) {
      if (entry.error.empty()) {
        std::printf("источник: %s из %s\n", counted(entry.count, NODES).c_str(), text::printable(entry.url).c_str());
      } else {
        std::printf("источник недоступен: %s — %s\n", text::printable(entry.url).c_str(),
                    text::printable(entry.error).c_str());
      }
    }
    std::printf("уникальных узлов: %zu\n", result.nodes.size());
    return EXIT_RAN;
  } catch (const std::exception& e) {
    return report_failure(e);
  }
}

int run_discover(AppContext& context, Args args) {
  auto policy = discovery::CachePolicy::UseFresh;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(DISCOVER_USAGE, stdout);
      return EXIT_RAN;
    }
    if (arg != "--force") {
      return usage_error("Неизвестный параметр: " + text::printable(arg), DISCOVER_USAGE, UsageGap::None);
    }
    policy = discovery::CachePolicy::Refresh;
  }
  try {
    open_data_folder(context);
    std::fputs("ищу новые источники...\n", stderr);
    const std::vector<std::string> urls =
        discovery::discovered_sources(context.env, *context.clock, context.data.discovered_file, policy);
    for (const std::string& url : urls) {
      std::printf("%s\n", text::printable(url).c_str());
    }
    if (urls.empty()) {
      std::fputs("источников не найдено\n", stderr);
    }
    return EXIT_RAN;
  } catch (const std::exception& e) {
    return report_failure(e);
  }
}

}  // namespace brisvane::cli
