#pragma once
// The HTTP client of the whole system, on Asio coroutines: GET and POST,
// directly or through a local HTTP proxy, each request bounded by a total
// time limit (connect, proxy, TLS, headers and body together) and a body
// size limit. Beast stays inside the implementation files.
//
// Failures are values: try_fetch answers the response or a Failure whose
// kind is one of core/errors.h (TimeoutError, ConnectError, ProxyError,
// TlsError, RedirectError, BodyTooLargeError, InvalidUrlError,
// ProtocolError, and ValueError for a request the caller built wrong: a
// method or header name that is not a token, CR or LF in a header value).
// fetch is the same, throwing the failure as its error class. An answer with
// an error status is not a failure of the client; callers that want one use
// raise_for_status(). Messages are Russian and name the host (or the proxy):
// "время ожидания истекло (20 с): example.org". Server text in them (a
// reason phrase) is decoded lossily with control characters escaped.
//
// Cancellation: cancelling the coroutine that awaits a request ends it at
// once (its socket closed, its waits ended) and throws async::Cancelled; a
// cancelled request is never reported as a failure.
//
// Threads: one HttpClient belongs to the event loop (executor) it was made
// with, which must not run its handlers on several threads at once; call
// every member, the destructor included, on that loop's thread (or while
// the loop is not running). Nothing here blocks the loop; names are looked
// up on threads of their own (name_lookup.h).
//
// Lifetime: a request keeps what it needs alive by itself. close(), or
// destroying the client, ends every request still in flight at once with
// ConnectError ("HTTP-клиент закрыт: host") and makes later requests fail
// the same way; the loop must go on running for those requests to finish.
// Destroying the loop with requests suspended on it frees them silently.

#include "core/failure.h"
#include "net/response.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::net {

class TlsContext;

enum class Redirects { Follow, Keep };           // Keep: hand back the 3xx answer itself
enum class TlsVerify { On, Off };                // Off: no certificate or host-name check
enum class ConnectionReuse { Keep, CloseEach };  // CloseEach: every connection closed after its request
// What becomes of an answer's body, with or without a sink:
// - Keep: in Response::body (or handed to the sink);
// - Count: read to its end within max_body_bytes and dropped; only
//   Response::body_bytes tells of it, so that a peer's answer costs a small
//   piece of memory however long it is;
// - Skip: not read at all; the answer is its head, and its connection is
//   closed.
enum class AnswerBody { Keep, Count, Skip };

inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = std::size_t{8} * 1024 * 1024;
inline constexpr int DEFAULT_MAX_REDIRECTS = 10;
inline constexpr std::size_t BODY_PIECE_BYTES = 65536;
// The piece a counted body is read into, again and again.
inline constexpr std::size_t COUNT_PIECE_BYTES = 16384;

// The connection pool's options.
struct ConnectorOptions {
  // Open connections at once, idle kept ones included (an idle one is closed
  // to make room); 0 means no limit. A request waits for room in FIFO order.
  std::size_t limit = 100;
  // Keep: a connection whose answer was read to the end waits (up to 15 s,
  // at most 32 of them) for the next request to the same origin, proxy and
  // verification mode.
  ConnectionReuse reuse = ConnectionReuse::Keep;
  // The roots verified HTTPS requests trust (net::trust_for(env.ca_bundle));
  // null trusts nothing, so that only unverified HTTPS requests can succeed.
  std::shared_ptr<TlsContext> tls;
};

struct ClientOptions {
  Headers headers;  // sent with every request, e.g. User-Agent
  ConnectorOptions connector;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;   // override the client's headers of the same name; Content-Length is always ours
  std::string body;  // sent as is; set Content-Type in headers
  // The whole call: waiting for a connection, name lookup, connect, proxy
  // CONNECT, TLS, every redirect, headers and body. Infinity: no limit.
  double timeout_s = 30.0;  // the whole request; at most a day, whatever is asked
  Redirects redirects = Redirects::Follow;
  int max_redirects = DEFAULT_MAX_REDIRECTS;
  TlsVerify verify = TlsVerify::On;
  // A local HTTP proxy "http://127.0.0.1:{port}": absolute-form requests for
  // http URLs, CONNECT and then TLS for https URLs.
  std::optional<std::string> proxy;
  // Checked while reading: a longer Content-Length fails before the body,
  // other bodies as soon as they pass it (BodyTooLargeError), kept, counted
  // or handed over alike; a kept body never takes more memory than this.
  std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
  AnswerBody answer_body = AnswerBody::Keep;
};

// Receives the body in pieces of at most BODY_PIECE_BYTES, never empty, on
// the client's loop; returning false stops reading (the connection is closed
// and the response returned as is). What it throws ends the request.
using BodySink = std::function<bool(std::string_view piece)>;

class HttpClient {
 public:
  HttpClient(boost::asio::any_io_executor executor, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole body in Response::body, or the failure.
  boost::asio::awaitable<Outcome<Response>> try_fetch(Request request);
  // The body handed to `sink` piece by piece, within the same limits. The
  // bodies of redirects that are followed are not handed over.
  boost::asio::awaitable<Outcome<Response>> try_fetch_streamed(Request request, BodySink sink);
  // The same, throwing the failure as its error class.
  boost::asio::awaitable<Response> fetch(Request request);
  boost::asio::awaitable<Response> fetch_streamed(Request request, BodySink sink);

  // Closes idle connections; requests still running end with ConnectError.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One request through a client of its own on the awaiting coroutine's loop.
boost::asio::awaitable<Outcome<Response>> fetch_once(Request request, ClientOptions options = {});

// The blocking form: fetch_once run by async::run_blocking, the failure
// thrown. Any thread but a loop's. A stop requested through `stop` ends the
// request and throws async::Cancelled.
[[nodiscard]] Response fetch_blocking(Request request, ClientOptions options = {}, std::stop_token stop = {});

}  // namespace brisvane::net
