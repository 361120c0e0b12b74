/*
 * Keeps idle connections in the order they were parked and passes ownership out and back: take
 * removes one for its caller, park appends it again. Eviction therefore always works from the
 * front of the vector.
 */
#include "net/connection_pool.h"

namespace brisvane::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void Connection::close() {
  boost::system::error_code ignored;
  socket.close(ignored);
}

bool Connection::looks_alive() {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  char byte = 0;
  // Peeking leaves any data in place. Only would_block means open and silent; a received byte, end
  // of stream or another error rejects the connection.
  socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  boost::system::error_code ignored;
  socket.non_blocking(false, ignored);
  return ec == asio::error::would_block;
}

std::unique_ptr<Connection> ConnectionPool::take(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i]->key != key) {
      continue;
    }
    std::unique_ptr<Connection> found = std::move(idle_[i]);
    // Removed before the check, so a stale connection is destroyed as the loop moves on.
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    if (now - found->idle_since < IDLE_TIMEOUT && found->looks_alive()) {
      found->reused = true;
      return found;
    }
  }
  return nullptr;
}

void ConnectionPool::park(std::unique_ptr<Connection> connection) {
  if (idle_.size() >= MAX_IDLE_CONNECTIONS) {
    idle_.erase(idle_.begin());
  }
  connection->idle_since = std::chrono::steady_clock::now();
  idle_.push_back(std::move(connection));
}

bool ConnectionPool::evict_oldest() {
  if (idle_.empty()) {
    return false;
  }
  idle_.erase(idle_.begin());
  return true;
}

}  // namespace brisvane::net
