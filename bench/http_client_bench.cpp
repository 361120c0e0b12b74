// Many GETs through a local HTTP proxy, each on a fresh connection, with a
// fixed number in flight: the node tester's traffic pattern. A whole-process
// benchmark, run by bench/http_proxy_vs_curl.sh side by side with curl
// against the same brisvane-loopback peers:
//
//   http_client_bench --server PORT --proxy PORT [--requests 5000] [--parallel 256]
//
// Prints the count of answers and failures; exits 1 if any request failed.

#include "core/errors.h"
#include "net/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace net = brisvane::net;

struct Run {
  int requests = 5000;
  int parallel = 256;
  int next = 0;
  int answered = 0;
  int failed = 0;
  std::string first_failure;
};

asio::awaitable<void> worker(net::HttpClient& client, const net::Request& request, Run& run) {
  while (run.next < run.requests) {
    ++run.next;
    try {
      const net::Response response = co_await client.fetch(request);
      ++(response.status == 204 ? run.answered : run.failed);
    } catch (const std::exception& e) {
      if (run.failed++ == 0) {
        run.first_failure = brisvane::error_text(e);
      }
    }
  }
}

int usage() {
  std::fprintf(stderr, "usage: http_client_bench --server PORT --proxy PORT [--requests N] [--parallel N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  std::string server_port;
  std::string proxy_port;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--server") {
      server_port = value;
    } else if (flag == "--proxy") {
      proxy_port = value;
    } else if (flag == "--requests") {
      run.requests = std::atoi(value);
    } else if (flag == "--parallel") {
      run.parallel = std::atoi(value);
    } else {
      return usage();
    }
  }
  if (server_port.empty() || proxy_port.empty() || run.requests <= 0 || run.parallel <= 0) {
    return usage();
  }

  net::Request request;
  request.url = "http://127.0.0.1:" + server_port + "/generate_204";
  request.proxy = "http://127.0.0.1:" + proxy_port;
  request.timeout_s = 30.0;
  request.redirects = net::Redirects::Keep;

  // The node tester's connector: a limit and no reuse.
  net::ClientOptions options;
  options.connector.limit = static_cast<std::size_t>(run.parallel);
  options.connector.reuse = net::ConnectionReuse::CloseEach;

  asio::io_context io(1);
  net::HttpClient client(io.get_executor(), options);
  for (int i = 0; i < run.parallel; ++i) {
    asio::co_spawn(io, worker(client, request, run), asio::detached);
  }
  io.run();

  std::printf("answered %d, failed %d\n", run.answered, run.failed);
  if (run.failed != 0) {
    std::fprintf(stderr, "first failure: %s\n", run.first_failure.c_str());
    return 1;
  }
  return 0;
}
