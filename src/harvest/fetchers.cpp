// The downloads of one fetch: every source at once through one client.

#include "harvest/fetchers.h"

#include "core/errors.h"
#include "core/logs.h"
#include "core/net/http_client.h"
#include "core/text.h"
#include "harvest/parsers.h"
#include "harvest/tasks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace brisvane::fetchers {

namespace asio = boost::asio;

namespace {

logs::Logger& log() {
  return logs::child("fetchers");
}

asio::awaitable<std::size_t> fetch_into(net::HttpClient& client, OrderedMerge& merge, std::size_t index,
                                        std::string url, double timeout_s) {
  Download download = co_await fetch_one(client, std::move(url), timeout_s);
  merge.add(index, std::move(download));
  co_return index;
}

}  // namespace

asio::awaitable<Download> fetch_one(net::HttpClient& client, std::string url, double timeout_s) {
  Download download{.url = url, .nodes = {}, .error = {}};
  try {
    net::Request request;
    request.url = std::move(url);
    request.timeout_s = timeout_s;
    request.max_body_bytes = MAX_SUBSCRIPTION_BYTES;
    const net::Response response = co_await client.fetch(std::move(request));
    response.raise_for_status();
    // The reader never throws by contract; should it ever, the failure stays this source's.
    download.nodes = parsers::parse_blob(response.text(), download.url);
  } catch (const std::exception& e) {
    download.nodes.clear();
    download.error = error_text(e);
  }
  co_return download;
}

asio::awaitable<FetchResult> fetch_all(std::vector<std::string> urls, double timeout_s, FetchOptions options) {
  const auto started = std::chrono::steady_clock::now();
  net::ClientOptions client_options;
  client_options.headers = {{"User-Agent", std::string(UA)}};
  client_options.connector.tls = std::move(options.tls);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  net::HttpClient client(executor, std::move(client_options));

  // Each download is merged as soon as it ends, so that a list's duplicates
  // never wait in memory for the slowest source.
  OrderedMerge merge(urls.size());
  std::vector<asio::awaitable<std::size_t>> downloads;
  downloads.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    downloads.push_back(fetch_into(client, merge, i, std::move(urls[i]), timeout_s));
  }
  [[maybe_unused]] const std::vector<std::size_t> finished = co_await tasks::gather(std::move(downloads));
  client.close();

  FetchResult result = std::move(merge).finish();
  const auto failed = std::count_if(result.report.begin(), result.report.end(),
                                    [](const SourceReport& entry) { return !entry.error.empty(); });
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log().info("загрузка: источников %s, недоступно %s, уникальных узлов %s за %s с", result.report.size(), failed,
             result.nodes.size(), text::format_real(std::round(elapsed_s * 10.0) / 10.0));
  co_return result;
}

FetchResult fetch_all_blocking(std::vector<std::string> urls, double timeout_s, FetchOptions options) {
  asio::io_context loop;
  auto future = asio::co_spawn(loop, fetch_all(std::move(urls), timeout_s, std::move(options)), asio::use_future);
  loop.run();
  return future.get();
}

}  // namespace brisvane::fetchers
