#pragma once
// The inside of TlsContext, for the few implementation files that open TLS
// streams (the HTTP client). Kept out of tls.h so that callers of the trust
// functions do not compile Asio's TLS layer.

#include "net/tls.h"

#include <boost/asio/ssl/context.hpp>

namespace brisvane::net {

class TlsContext {
 public:
  explicit TlsContext(boost::asio::ssl::context context) : context_(std::move(context)) {}
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Streams are made from it on any thread; after construction the context
  // itself is never changed.
  [[nodiscard]] boost::asio::ssl::context& native() { return context_; }

 private:
  boost::asio::ssl::context context_;
};

}  // namespace brisvane::net
