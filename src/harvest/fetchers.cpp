// The downloads of one fetch: every source at once through one client.

#include "harvest/fetchers.h"

#include "async/offload.h"
#include "async/task_group.h"
#include "core/errors.h"
#include "core/logs.h"
#include "core/text.h"
#include "links/parsers.h"
#include "net/http_client.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace brisvane::fetchers {

namespace asio = boost::asio;

namespace {

logs::Logger& log() {
  return logs::get("fetchers");
}

asio::awaitable<void> fetch_into(net::HttpClient& client, OrderedMerge& merge, std::size_t index, std::string url,
                                 double timeout_s) {
  Download download = co_await fetch_one(client, std::move(url), timeout_s);
  merge.add(index, std::move(download));
}

}  // namespace

asio::awaitable<Download> fetch_one(net::HttpClient& client, std::string url, double timeout_s) {
  Download download{.url = url, .nodes = {}, .error = {}};
  net::Request request;
  request.url = std::move(url);
  request.timeout_s = timeout_s;
  request.max_body_bytes = MAX_SUBSCRIPTION_BYTES;
  Outcome<net::Response> outcome = co_await client.try_fetch(std::move(request));
  if (!outcome) {
    download.error = outcome.failure().text();
    co_return download;
  }
  if (const std::optional<Failure> refused = outcome->status_failure()) {
    download.error = refused->text();
    co_return download;
  }
  // Decoding and reading a list of megabytes takes tens of milliseconds:
  // done here, it would hold up the other downloads' deadlines.
  net::Response response = std::move(outcome).value();
  std::string source = download.url;
  auto parse = [response = std::move(response), source = std::move(source)] {
    return parsers::parse_blob(response.text(), source);
  };
  std::vector<Node> nodes = co_await async::offload(std::move(parse));
  download.nodes = std::move(nodes);
  co_return download;
}

asio::awaitable<FetchResult> fetch_all(std::vector<std::string> urls, FetchOptions options) {
  const auto started = std::chrono::steady_clock::now();
  net::ClientOptions client_options;
  client_options.headers = {{"User-Agent", std::string(UA)}};
  client_options.connector.tls = std::move(options.tls);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  net::HttpClient client(executor, std::move(client_options));

  // Each download is merged as soon as it ends, so that a list's duplicates
  // never wait in memory for the slowest source.
  OrderedMerge merge(urls.size());
  async::TaskGroup downloads(executor);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    downloads.spawn(fetch_into(client, merge, i, std::move(urls[i]), options.timeout_s));
  }
  co_await downloads.wait();
  client.close();

  FetchResult result = std::move(merge).finish();
  const auto failed = std::count_if(result.report.begin(), result.report.end(),
                                    [](const SourceReport& entry) { return !entry.error.empty(); });
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log().info("загрузка: источников %s, недоступно %s, уникальных узлов %s за %s с", result.report.size(), failed,
             result.nodes.size(), text::format_real(std::round(elapsed_s * 10.0) / 10.0));
  co_return result;
}

}  // namespace brisvane::fetchers
