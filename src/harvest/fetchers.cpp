// The downloads of one fetch: every source at once through one client.

#include "harvest/fetchers.h"

#include "async/offload.h"
#include "async/semaphore.h"
#include "async/task_group.h"
#include "core/errors.h"
#include "core/logs.h"
#include "core/text.h"
#include "links/parsers.h"
#include "net/http_client.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

namespace brisvane::fetchers {

namespace asio = boost::asio;

namespace {

logs::Logger& log() {
  return logs::get("fetchers");
}

// A body as it arrives, in pieces of at most BODY_PIECE_BYTES, each in room
// of its size: one string grown by doubling would hold up to twice the body
// while it waits to be parsed.
class Body {
 public:
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (pieces_.empty() || pieces_.back().size() == net::BODY_PIECE_BYTES) {
        pieces_.emplace_back().reserve(std::min(bytes.size(), net::BODY_PIECE_BYTES));
      }
      std::string& last = pieces_.back();
      const std::size_t taken = std::min(bytes.size(), net::BODY_PIECE_BYTES - last.size());
      last.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      size_ += taken;
    }
  }

  [[nodiscard]] std::size_t size() const { return size_; }

  [[nodiscard]] std::string join() && {
    if (pieces_.size() == 1) {
      return std::move(pieces_.front());
    }
    std::string whole;
    whole.reserve(size_);
    for (std::string& piece : pieces_) {
      whole += piece;
      std::string().swap(piece);
    }
    return whole;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

// What bounds a fetch's memory besides the nodes it keeps.
struct Limits {
  // A permit for every body being read, parsed or merged.
  async::Semaphore bodies;
  boost::asio::thread_pool& parsers;
};

// One source's body, read under a permit of Limits::bodies.
struct Reading {
  explicit Reading(async::Semaphore& bodies_in) : bodies(&bodies_in) {}
  async::Semaphore* bodies;
  async::Semaphore::Permit permit;
  Body body;
  bool turned_away = false;  // every permit was taken when the body began: only its first piece was read
};

// One request for `url`. The permit is taken when the body's first piece
// arrives (a piece is handed over when BODY_PIECE_BYTES have come or the
// body has ended), not before the request: a server that never answers
// must not hold one up to its deadline while the sources behind it wait.
// When none is free the request stops there.
asio::awaitable<Outcome<net::Response>> read_source(net::HttpClient& client, const std::string& url, double timeout_s,
                                                    Reading& reading) {
  net::Request request;
  request.url = url;
  request.timeout_s = timeout_s;
  request.max_body_bytes = MAX_SUBSCRIPTION_BYTES;
  net::BodySink sink = [&reading](std::string_view piece) {
    if (!reading.permit.held()) {
      std::optional<async::Semaphore::Permit> free = reading.bodies->try_acquire();
      if (!free) {
        reading.turned_away = true;
        reading.body.append(piece);
        return false;
      }
      reading.permit = std::move(*free);
    }
    reading.body.append(piece);
    return true;
  };
  Outcome<net::Response> outcome = co_await client.try_fetch_streamed(std::move(request), std::move(sink));
  co_return outcome;
}

// Whether the first piece was the whole body, as its Content-Length tells.
bool came_whole(const net::Response& response, const Body& body) {
  const std::optional<std::string> length = response.header("Content-Length");
  std::size_t declared = 0;
  if (!length) {
    return false;
  }
  const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
  return error == std::errc() && end == length->data() + length->size() && declared == body.size();
}

// Downloads one source, parses it and merges it. A source turned away for
// want of a permit waits for one; then a body that came whole in its first
// piece is parsed, a longer one asked for again under the permit.
asio::awaitable<void> fetch_into(net::HttpClient& client, Limits& limits, OrderedMerge& merge, std::size_t index,
                                 std::string url, double timeout_s) {
  Download download{.url = std::move(url), .nodes = {}, .error = {}};
  Reading reading(limits.bodies);
  Outcome<net::Response> outcome = co_await read_source(client, download.url, timeout_s, reading);
  if (reading.turned_away && outcome && !outcome->status_failure()) {
    async::Semaphore::Permit permit = co_await limits.bodies.acquire();
    if (came_whole(outcome.value(), reading.body)) {
      reading.permit = std::move(permit);
    } else {
      reading = Reading(limits.bodies);
      reading.permit = std::move(permit);
      Outcome<net::Response> again = co_await read_source(client, download.url, timeout_s, reading);
      outcome = std::move(again);
    }
  }
  std::optional<Failure> failed;
  if (!outcome) {
    failed = outcome.failure();
  } else {
    failed = outcome->status_failure();
  }
  if (failed) {
    download.error = failed->text();
  } else {
    // Decoding and reading a list of megabytes takes tens of milliseconds:
    // done here, it would hold up the other downloads' deadlines.
    auto parse = [response = std::move(outcome).value(), body = std::move(reading.body),
                  source = download.url]() mutable {
      response.body = std::move(body).join();
      return parsers::parse_blob(response.text(), source);
    };
    std::vector<Node> nodes = co_await async::offload(limits.parsers, std::move(parse));
    download.nodes = std::move(nodes);
  }
  merge.add(index, std::move(download));
}

}  // namespace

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
  // A pool of its own, of a few threads however many cores there are: one
  // thread per core would parse as many lists at once, each thread keeping
  // its nodes in a malloc arena of its own.
  boost::asio::thread_pool parsers(PARSE_THREADS);
  Limits limits{.bodies = async::Semaphore(executor, options.bodies_in_flight), .parsers = parsers};
  async::TaskGroup downloads(executor);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    downloads.spawn(fetch_into(client, limits, merge, i, std::move(urls[i]), options.timeout_s));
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
