/*
 * Keeps one pool in a function-local static; a core count of 0, meaning unknown, still gives two
 * threads.
 */
#include "async/offload.h"

#include <algorithm>
#include <thread>

namespace brisvane::async {

boost::asio::thread_pool& cpu_pool() {
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace brisvane::async
