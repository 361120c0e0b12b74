#pragma once
// Small helpers shared by the HTTP client's integration tests.

#include "core/errors.h"
#include "net/http_client.h"
#include "net/tls.h"
#include "support/test_ca.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

namespace brisvane::net::test {

inline Request get(std::string url, double timeout_s = 5.0) {
  Request request;
  request.url = std::move(url);
  request.timeout_s = timeout_s;
  return request;
}

// Options whose TLS trust is the test CA instead of the carried bundle.
inline ClientOptions trusting_test_ca(ClientOptions options = {}) {
  options.connector.tls = make_tls_context(testing::test_ca_bundle());
  return options;
}

// The failure `action` ends with, as "{kind}: {message}"; "" when it succeeds.
inline std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "";
}

// Runs one coroutine to completion on a fresh event loop, rethrowing what escapes it.
inline void run_loop(const std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)>& body) {
  boost::asio::io_context io(1);
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace brisvane::net::test
