// brisvane-loopback: a 204 server and an HTTP proxy on loopback, for the
// benchmark that compares the HTTP client with curl against the same peers
// (bench/http_proxy_vs_curl.sh). Prints "server PORT" and "proxy PORT" on
// two lines, then serves until standard input ends. Each line "stats" read
// from standard input prints the counters so far:
// "connections SERVER PROXY requests SERVER".

#include "support/http_proxy.h"
#include "support/http_server.h"

#include <iostream>
#include <string>

int main() {
  namespace testing = brisvane::testing;
  // Threads enough that the peers are not what a benchmark measures.
  testing::TestHttpServer server({.threads = 4});
  server.fallback([](const testing::ReceivedRequest&) { return testing::Reply::status_only(204); });
  testing::TestProxy proxy({.threads = 4});
  std::cout << "server " << server.port() << "\nproxy " << proxy.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") {
      std::cout << "connections " << server.connections() << " " << proxy.connections() << " requests "
                << server.requests() << std::endl;
    }
  }
  return 0;
}
