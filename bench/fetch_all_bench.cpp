// Subscription downloads at scale: fetch_all of many generated 1 MB lists
// from a loopback server, and the parse alone for comparison.
//
// The server runs as a separate process so that the client's peak memory
// (measured with /usr/bin/time -v) holds only what fetch_all itself keeps:
//
//   fetch_all_bench serve --port 18080 [--sources 200] [--bytes 1000000] [--same] &
//   /usr/bin/time -v fetch_all_bench fetch --port 18080 [--sources 200] [--bodies 16]
//   /usr/bin/time -v fetch_all_bench parse [--sources 200] [--bytes 1000000] [--same]
//
// "parse" does all that fetch_all does but the downloads: it parses the
// same generated lists and merges them, timing the two steps apart.
//
// --same serves one list under every URL (every node a duplicate), which
// separates the memory of the merged nodes from that of the downloads.

#include "async/run_blocking.h"
#include "harvest/fetchers.h"
#include "links/parsers.h"
#include "support/base64.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using brisvane::testing::base64;

struct Options {
  std::string mode;
  int port = 18080;
  int sources = 200;
  std::size_t bytes = 1'000'000;
  bool same = false;
  std::size_t bodies = brisvane::fetchers::MAX_BODIES_IN_FLIGHT;
};

// printf into a std::string (the bench keeps to what its libraries export).
template <typename... Args>
std::string sf(const char* format, Args... args) {
  const int length = std::snprintf(nullptr, 0, format, args...);
  if (length < 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// A plain-text list of about `bytes` bytes, mixing the four kinds of link
// that public lists carry most; every server differs between sources.
// Public lists tag every name with a channel or site; this keeps the links
// near the 300 bytes that real lists average.
constexpr const char* NAME_TAIL = "%20%7C%20%40free_configs_channel%20%7C%20tested%20ok%20%7C%20fast";

std::string generate_list(int source, std::size_t bytes) {
  std::string text = sf("# generated list %d\n", source);
  for (int j = 0; text.size() < bytes; ++j) {
    const std::string host = sf("10.%d.%d.%d", source / 250, source % 250, j % 250);
    const int port = 2000 + j / 250;
    const std::string sni = sf("s%d-%d.example.com", source, j);
    switch (j % 4) {
      case 0:
        text +=
            sf("vless://%08x-1111-4222-8333-%012x@%s:%d?encryption=none&security=tls&sni=%s&type=ws&host=%s"
               "&path=%%2Fws%%3Fed%%3D2048&fp=chrome#%%F0%%9F%%87%%A9%%F0%%9F%%87%%AA%%20DE%%20%d-%d%s\n",
               source, j, host.c_str(), port, sni.c_str(), sni.c_str(), source, j, NAME_TAIL);
        break;
      case 1:
        text += sf("trojan://pass-%d-%d@%s:%d?security=tls&sni=%s&type=tcp&alpn=h2%%2Chttp%%2F1.1#NL%%20%d-%d%s\n",
                   source, j, host.c_str(), port, sni.c_str(), source, j, NAME_TAIL);
        break;
      case 2:
        text += sf("ss://%s@%s:%d#SS%%20%d-%d%s\n", base64(sf("aes-256-gcm:secret-%d-%d", source, j)).c_str(),
                   host.c_str(), port, source, j, NAME_TAIL);
        break;
      default:
        text +=
            "vmess://" +
            base64(sf(
                R"({"v":"2","ps":"VM %d-%d | @free_configs_channel | tested ok | fast","add":"%s","port":"%d","id":"%08x-aaaa-4bbb-8ccc-%012x",)"
                R"("aid":"0","scy":"auto","net":"ws","type":"none","host":"%s","path":"/vm","tls":"tls","sni":"%s"})",
                source, j, host.c_str(), port, source, j, sni.c_str(), sni.c_str())) +
            "\n";
        break;
    }
  }
  return text;
}

asio::awaitable<void> serve_one(tcp::socket socket, const std::vector<std::string>& lists) {
  asio::streambuf request;
  auto [read_error, read] =
      co_await asio::async_read_until(socket, request, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (read_error) {
    co_return;
  }
  const std::string head(asio::buffers_begin(request.data()), asio::buffers_begin(request.data()) + read);
  // "GET /s/{i} HTTP/1.1"
  const std::size_t at = head.find("/s/");
  const int index = at == std::string::npos ? -1 : std::atoi(head.c_str() + at + 3);
  const std::string* body = index >= 0 ? &lists[static_cast<std::size_t>(index) % lists.size()] : nullptr;
  const std::string header =
      body == nullptr ? std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                      : sf("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
                           "Connection: close\r\n\r\n",
                           body->size());
  const std::vector<asio::const_buffer> answer{asio::buffer(header),
                                               body == nullptr ? asio::const_buffer() : asio::buffer(*body)};
  co_await asio::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor, const std::vector<std::string>& lists) {
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!error) {
      asio::co_spawn(acceptor.get_executor(), serve_one(std::move(socket), lists), asio::detached);
    }
  }
}

int serve(const Options& options) {
  std::vector<std::string> lists;
  std::size_t total = 0;
  for (int i = 0; i < (options.same ? 1 : options.sources); ++i) {
    lists.push_back(generate_list(i, options.bytes));
    total += lists.back().size();
  }
  asio::io_context loop;
  tcp::acceptor acceptor(loop,
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(options.port)));
  std::fprintf(stderr, "serving %zu lists, %zu bytes in all, on port %d\n", lists.size(), total, options.port);
  asio::co_spawn(loop, accept_all(acceptor, lists), asio::detached);
  loop.run();
  return 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int fetch(const Options& options) {
  std::vector<std::string> urls;
  for (int i = 0; i < options.sources; ++i) {
    urls.push_back(sf("http://127.0.0.1:%d/s/%d", options.port, i));
  }
  const auto start = Clock::now();
  const brisvane::fetchers::FetchResult result = brisvane::async::run_blocking(brisvane::fetchers::fetch_all(urls, {.tls = nullptr, .timeout_s = 120.0, .bodies_in_flight = options.bodies}));
  const double wall_s = seconds_since(start);
  std::size_t parsed = 0;
  std::size_t failed = 0;
  for (const auto& entry : result.report) {
    parsed += entry.count;
    failed += entry.error.empty() ? 0 : 1;
    if (!entry.error.empty() && failed <= 3) {
      std::fprintf(stderr, "%s: %s\n", entry.url.c_str(), entry.error.c_str());
    }
  }
  std::printf("fetch_all: %d sources, %zu failed, %zu nodes parsed, %zu unique, %.2f s\n", options.sources, failed,
              parsed, result.nodes.size(), wall_s);
  return failed == 0 ? 0 : 1;
}

// What fetch_all does besides downloading: parse every list, then merge.
int parse(const Options& options) {
  double parse_s = 0;
  std::size_t bytes = 0;
  std::vector<brisvane::fetchers::Download> downloads;
  const std::string same = options.same ? generate_list(0, options.bytes) : std::string();
  for (int i = 0; i < options.sources; ++i) {
    const std::string text = options.same ? same : generate_list(i, options.bytes);
    bytes += text.size();
    const auto start = Clock::now();
    downloads.push_back({sf("list-%d", i), brisvane::parsers::parse_blob(text, "bench"), ""});
    parse_s += seconds_since(start);
  }
  const auto merge_start = Clock::now();
  const brisvane::fetchers::FetchResult result = brisvane::fetchers::merge_downloads(std::move(downloads));
  const double merge_s = seconds_since(merge_start);
  std::printf("parse_blob: %d lists, %zu bytes, %.2f s parsing (%.1f MB/s); merge: %zu unique, %.2f s\n",
              options.sources, bytes, parse_s, static_cast<double>(bytes) / 1e6 / parse_s, result.nodes.size(),
              merge_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--port" && has_value) {
      options.port = std::atoi(args[++i].c_str());
    } else if (arg == "--sources" && has_value) {
      options.sources = std::atoi(args[++i].c_str());
    } else if (arg == "--bytes" && has_value) {
      options.bytes = static_cast<std::size_t>(std::atoll(args[++i].c_str()));
    } else if (arg == "--bodies" && has_value) {
      options.bodies = static_cast<std::size_t>(std::atoll(args[++i].c_str()));
    } else if (arg == "--same") {
      options.same = true;
    } else if (options.mode.empty() && !arg.starts_with("-")) {
      options.mode = arg;
    } else {
      options.mode = "?";
    }
  }
  if (options.mode == "serve") {
    return serve(options);
  }
  if (options.mode == "fetch") {
    return fetch(options);
  }
  if (options.mode == "parse") {
    return parse(options);
  }
  std::fputs("usage: fetch_all_bench serve|fetch|parse [--port N] [--sources N] [--bytes N] [--same] [--bodies N]\n",
             stderr);
  return 2;
}
