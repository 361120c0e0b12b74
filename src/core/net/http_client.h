#pragma once
// The HTTP client of the whole system, on Asio coroutines: GET and POST,
// directly or through a local HTTP proxy, each request bounded by a total
// time limit (connect, proxy, TLS, headers and body together) and a body
// size limit. Beast stays inside the implementation file.
//
// Failures are thrown as the kinds of core/errors.h: TimeoutError,
// ConnectError, ProxyError, TlsError, RedirectError, BodyTooLargeError,
// InvalidUrlError, ProtocolError. An answer with an error status is not a
// failure of the client; callers that want one use raise_for_status().
//
// Threads: one HttpClient belongs to the event loop (executor) it was made
// with; call it only from coroutines running there. It must outlive the
// requests made through it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::net {

class TlsContext;

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Redirects { Follow, Keep };             // Keep: hand back the 3xx answer itself
enum class TlsVerify { On, Off };                  // Off: no certificate or host-name check
enum class ConnectionReuse { Keep, CloseEach };    // CloseEach: every connection closed after its request

inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 8u * 1024 * 1024;
inline constexpr int DEFAULT_MAX_REDIRECTS = 10;
inline constexpr std::size_t BODY_PIECE_BYTES = 65536;

// The connection pool's options.
struct ConnectorOptions {
  std::size_t limit = 100;  // simultaneous connections; 0 means no limit
  ConnectionReuse reuse = ConnectionReuse::Keep;
  std::shared_ptr<TlsContext> tls;  // null: the shared carried trust (ssl_context())
};

struct ClientOptions {
  Headers headers;  // sent with every request, e.g. User-Agent
  ConnectorOptions connector;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent as is; set Content-Type in headers
  double timeout_s = 30.0;
  Redirects redirects = Redirects::Follow;
  int max_redirects = DEFAULT_MAX_REDIRECTS;
  TlsVerify verify = TlsVerify::On;
  // A local HTTP proxy "http://127.0.0.1:{port}": absolute-form requests for
  // http URLs, CONNECT and then TLS for https URLs.
  std::optional<std::string> proxy;
  std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;  // raw bytes; empty when the body was handed over in pieces
  std::string url;   // the URL that answered, after redirects

  // First header of that name, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The charset parameter of Content-Type, lower-cased, if any.
  [[nodiscard]] std::optional<std::string> charset() const;
  // The body as UTF-8: decoded with the declared charset when it is one the
  // system knows, else as UTF-8; undecodable bytes become U+FFFD.
  [[nodiscard]] std::string text() const;
  // Throws HttpStatusError ("{status} {reason}") for a status of 400 or above.
  void raise_for_status() const;
};

// Receives the body in pieces of at most BODY_PIECE_BYTES; returning false
// stops reading (the connection is closed, the response returned as is).
using BodySink = std::function<bool(std::string_view piece)>;

class HttpClient {
 public:
  HttpClient(boost::asio::any_io_executor executor, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole body in Response::body.
  boost::asio::awaitable<Response> fetch(Request request);
  // The body handed to `sink` piece by piece, within the same limits.
  boost::asio::awaitable<Response> fetch_streamed(Request request, BodySink sink);

  // Closes idle connections; requests still running end with a failure.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The blocking form: runs one request to completion on a private event loop.
[[nodiscard]] Response fetch_blocking(Request request, ClientOptions options = {});

}  // namespace brisvane::net
