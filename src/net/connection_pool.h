#pragma once
// One HTTP client's connections: the open connection (socket, optional TLS
// stream, read buffer, the permit of the client's limit it holds) and the
// idle ones kept for the next request to the same origin.
//
// Threads: used only on the client's executor, like the client itself.

#include "async/semaphore.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::net {

struct Connection {
  explicit Connection(const boost::asio::any_io_executor& executor) : socket(executor) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void close();
  // An idle connection is worth reusing only while the peer has neither
  // closed it nor sent anything unasked.
  [[nodiscard]] bool looks_alive();

  std::string key;  // the origin it serves: scheme, host, port, proxy, verification
  boost::asio::ip::tcp::socket socket;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls;
  boost::beast::flat_buffer buffer;
  async::Semaphore::Permit permit;
  std::chrono::steady_clock::time_point idle_since{};
  bool reused = false;
};

class ConnectionPool {
 public:
  static constexpr std::size_t MAX_IDLE_CONNECTIONS = 32;
  static constexpr std::chrono::seconds IDLE_TIMEOUT{15};

  // The most recently parked live connection for `key`, or null; stale ones
  // met on the way are closed.
  [[nodiscard]] std::unique_ptr<Connection> take(const std::string& key);
  // Keeps a connection whose answer was read to the end (the oldest idle one
  // goes when there are too many).
  void park(std::unique_ptr<Connection> connection);
  // Closes the longest idle connection, freeing its permit; false when none is idle.
  bool evict_oldest();
  void clear() { idle_.clear(); }

 private:
  std::vector<std::unique_ptr<Connection>> idle_;  // oldest first
};

}  // namespace brisvane::net
