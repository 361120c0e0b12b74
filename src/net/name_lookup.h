#pragma once
// Host-name lookups for the HTTP client, each on a thread of its own.
//
// The system's lookup (getaddrinfo) blocks and cannot be interrupted, and
// Asio runs all lookups of one event loop on a single hidden thread, one
// after another: one slow name would hold up every request behind it and
// outlast their time limits. Here a lookup runs on a thread of a small shared
// pool; a request waits for it on a timer of its own, which its deadline can
// cancel, and a lookup given up on simply finishes later. Requests for the
// same host and port share one lookup, and answers are kept for a minute.
//
// Threads: a NameLookup belongs to its executor and is used only from it.
// Lookup threads reach it only through a completion posted to that executor,
// and not at all once close() has run, so close it (or destroy it) before the
// event loop goes away.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::net {

struct LookupAnswer {
  boost::system::error_code error;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

class NameLookup {
 public:
  // Runs on a lookup thread; the system's resolver unless a test gives its own.
  using LookupFunction = std::function<LookupAnswer(const std::string& host, std::uint16_t port)>;
  [[nodiscard]] static LookupAnswer system_lookup(const std::string& host, std::uint16_t port);

  explicit NameLookup(boost::asio::any_io_executor executor, LookupFunction look_up = system_lookup);
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // The addresses of host:port. Waits on `wake`, a timer of the caller's that
  // never expires by itself: cancelling it gives up the wait, and the answer
  // is then none. Nor is there one once close() has run.
  boost::asio::awaitable<std::optional<LookupAnswer>> resolve(std::string host, std::uint16_t port,
                                                              boost::asio::steady_timer& wake);

  // Wakes every waiter without an answer; lookups still running are dropped
  // when they end.
  void close();

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace brisvane::net
