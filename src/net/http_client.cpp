// The HTTP/1.1 client on Asio coroutines and Beast's response parser: the
// coroutine flow of one request. What a failure is called (request_failure),
// the request's bytes (wire), the redirect rules (redirects), the idle
// connections (connection_pool) and the rules for reading answers (answer)
// are units of their own.
//
// Shape of one fetch: the request's URL is split, a deadline timer is armed
// for the whole call, then each hop (the first URL and every redirect) takes
// a connection (an idle one of the same origin, or a new one under a permit
// of the client's connection limit), writes the request head and body in
// one write, and reads the answer with a parser that enforces the header and
// body limits.
//
// Stopping a request from outside (its deadline, close(), or a cancellation
// of the coroutine that awaits it) goes through RequestState::abort, which
// records why, emits the request's cancellation signal (ending a wait for a
// permit or a name) and closes its socket (ending any socket operation,
// whether or not it honours cancellation). The flow then fails at its next
// check with the failure the reason calls for, or with async::Cancelled.
//
// Expected failures travel inside the flow as RequestFailed, which carries a
// Failure and no stack trace, and leave it as a value (try_fetch).
//
// Everything runs on the client's executor, which must not run handlers on
// several threads at once: no state here is locked.
//
// GCC 12 (Debian's) lays out coroutine frames wrongly for some shapes of
// code, and the result runs the wrong branch or reads freed slots only in
// some builds. So here every co_await initialises a declaration, every
// branch or loop body that awaits declares something of its own, and no
// co_await stands inside a conditional expression or another expression.

#include "net/http_client.h"

#include "async/cancelled.h"
#include "async/run_blocking.h"
#include "async/semaphore.h"
#include "async/with_stop.h"
#include "core/errors.h"
#include "core/text.h"
#include "net/answer.h"
#include "net/connection_pool.h"
#include "net/name_lookup.h"
#include "net/redirects.h"
#include "net/request_failure.h"
#include "net/tls.h"
#include "net/tls_context.h"
#include "net/url.h"
#include "net/wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <list>

namespace brisvane::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto USE_TUPLE = asio::as_tuple(asio::use_awaitable);

constexpr double MAX_TIMEOUT_S = 24 * 3600.0;

// An expected failure on its way out of the flow; no stack trace is taken.
struct RequestFailed {
  Failure failure;
};

// What the deadline, close() and a cancellation need to reach while a
// request waits.
struct RequestState {
  explicit RequestState(const asio::any_io_executor& executor) : deadline(executor) {}

  void abort(AbortReason reason) {
    if (aborted != AbortReason::None || finished) {
      return;
    }
    aborted = reason;
    signal.emit(asio::cancellation_type::terminal);
    if (connection != nullptr) {
      connection->close();
    }
  }

  asio::steady_timer deadline;
  asio::cancellation_signal signal;  // bound to the request's flow
  RequestScene scene;
  AbortReason aborted = AbortReason::None;
  bool finished = false;
  Connection* connection = nullptr;  // set only while an InUse guard lives
};

// Points the request's abort at a connection for as long as it is in use,
// and never at one that has been closed or handed back.
class InUse {
 public:
  InUse(RequestState& state, Connection& connection) : state_(state) { state_.connection = &connection; }
  ~InUse() { state_.connection = nullptr; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  RequestState& state_;
};

[[noreturn]] void fail(const RequestState& state, Phase phase, const error_code& ec) {
  if (state.aborted == AbortReason::Cancelled) {
    throw async::Cancelled();
  }
  throw RequestFailed{request_failure(state.scene, state.aborted, phase, ec)};
}

[[noreturn]] void fail_with(std::string kind, const std::string& message) {
  throw RequestFailed{Failure{std::move(kind), text::printable(message)}};
}

void check(const RequestState& state, Phase phase, const error_code& ec) {
  if (ec || state.aborted != AbortReason::None) {
    fail(state, phase, ec);
  }
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One hop of a fetch: everything that decides how a connection is made and
// how the answer is read.
struct Hop {
  const Url& url;
  const std::optional<Url>& proxy;
  TlsVerify verify;
  std::size_t max_body_bytes;
  bool head_only;
  bool idempotent;
  bool follow_redirects;
  AnswerBody answer_body;
  BodySink* sink;  // null: a kept body goes into Response::body

  [[nodiscard]] bool tunnel() const { return proxy.has_value() && url.scheme == Scheme::Https; }
};

RequestScene scene_of(const Url& url, const std::optional<Url>& proxy, double timeout_s, std::size_t max_body_bytes) {
  RequestScene scene;
  scene.host = url.host;
  scene.host_port = url.host_port();
  if (proxy) {
    scene.proxy = proxy->host_port();
    scene.proxy_host = proxy->host;
  }
  scene.timeout_s = timeout_s;
  scene.max_body_bytes = max_body_bytes;
  return scene;
}

}  // namespace

// ---------------------------------------------------------------------------

struct HttpClient::Impl {
  Impl(asio::any_io_executor executor_in, ClientOptions options_in)
      : executor(std::move(executor_in)),
        options(std::move(options_in)),
        permits(executor, options.connector.limit),
        lookup(executor) {
    check_headers(options.headers);
  }

  ~Impl() { close(); }

  void close() {
    closed = true;
    pool.clear();
    lookup.close();
    for (RequestState* state : in_flight) {
      state->abort(AbortReason::Closed);
    }
  }

  // A connection whose answer was read to the end may serve the next request
  // to its origin. Under a full limit it is closed instead, so that its
  // permit goes to a request that is waiting.
  void park(std::unique_ptr<Connection> connection) {
    if (closed || options.connector.reuse == ConnectionReuse::CloseEach || permits.waiting() > 0) {
      return;
    }
    pool.park(std::move(connection));
  }

  TlsContext& tls_context() {
    if (!tls) {
      tls = options.connector.tls ? options.connector.tls : untrusting_context();
    }
    return *tls;
  }

  // Keeps a request in the client's list of requests in flight and disarms
  // its deadline when it ends, however it ends.
  class Tracking {
   public:
    Tracking(Impl& client, RequestState& state)
        : client_(client), state_(state), position_(client.in_flight.insert(client.in_flight.end(), &state)) {}
    ~Tracking() {
      state_.finished = true;
      state_.connection = nullptr;
      state_.deadline.cancel();
      client_.in_flight.erase(position_);
    }
    Tracking(const Tracking&) = delete;
    Tracking& operator=(const Tracking&) = delete;

   private:
    Impl& client_;
    RequestState& state_;
    std::list<RequestState*>::iterator position_;
  };

  static asio::awaitable<Outcome<Response>> try_run(std::shared_ptr<Impl> self, Request request, BodySink sink);
  static asio::awaitable<Response> flow(std::shared_ptr<Impl> self, std::shared_ptr<RequestState> state,
                                        Request request, BodySink sink);
  static asio::awaitable<Response> hop(std::shared_ptr<Impl> self, RequestState& state, const Request& request,
                                       const Hop& hop);
  static asio::awaitable<std::unique_ptr<Connection>> open(std::shared_ptr<Impl> self, RequestState& state,
                                                           const Hop& hop, std::string key);
  static asio::awaitable<async::Semaphore::Permit> take_permit(std::shared_ptr<Impl> self, RequestState& state);

  asio::any_io_executor executor;
  ClientOptions options;
  async::Semaphore permits;
  NameLookup lookup;
  std::shared_ptr<TlsContext> tls;
  ConnectionPool pool;
  std::list<RequestState*> in_flight;
  bool closed = false;
};

namespace {

// The answer on one connection. No value: a reused connection turned out to
// be closed before any answer came, and the request may go again on a new
// one. `keep` tells whether the connection can serve another request.
template <typename Stream>
asio::awaitable<std::optional<Response>> transact(Stream& stream, Connection& connection, RequestState& state,
                                                  const Hop& hop, const std::string& wire, bool& keep) {
  keep = false;
  const auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(wire), USE_TUPLE);
  (void)written;
  if (write_error && connection.reused && state.aborted == AbortReason::None) {
    co_return std::nullopt;
  }
  check(state, Phase::Exchange, write_error);

  std::optional<http::response_parser<http::buffer_body>> parser;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->header_limit(MAX_HEADER_BYTES);
    parser->body_limit(hop.max_body_bytes);
    if (hop.head_only) {
      parser->skip(true);
    }
    const auto [read_error, bytes] = co_await http::async_read_header(stream, connection.buffer, *parser, USE_TUPLE);
    (void)bytes;
    if (read_error && connection.reused && hop.idempotent && !parser->got_some() && is_disconnect(read_error) &&
        state.aborted == AbortReason::None) {
      co_return std::nullopt;
    }
    check(state, Phase::Exchange, read_error);
    const unsigned status = parser->get().result_int();
    const HeadKind kind = classify_head(status, interim);
    if (kind == HeadKind::TooManyInterim || kind == HeadKind::Malformed) {
      // The real answer, if any, is still unread: this connection is done.
      throw RequestFailed{head_failure(kind, hop.url.host, status)};
    }
    if (kind == HeadKind::Final) {
      break;
    }
  }

  Response response;
  const auto& message = parser->get();
  response.status = static_cast<int>(message.result_int());
  response.reason = reason_text(message.reason(), message.result_int());
  response.url = hop.url.text();
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  if (hop.follow_redirects && is_redirect(response.status) && response.header("Location")) {
    co_return response;  // the body of an answer that is followed is never read
  }
  if (hop.answer_body == AnswerBody::Skip) {
    co_return response;  // left unread, so the connection is not kept
  }

  // A kept body grows in the response itself, never past its limit (the
  // parser fails it there); a counted or handed-over one passes through one
  // piece, reused for every read.
  const bool counted = hop.answer_body == AnswerBody::Count;
  const bool kept = !counted && hop.sink == nullptr;
  // Beast counts a body that ends with its connection against the limit
  // once more for whatever a full piece left unread, so the limit of such a
  // body is kept here, by what was read.
  const bool until_close = !parser->chunked() && !parser->content_length();
  if (until_close) {
    parser->body_limit(boost::none);
  }
  std::string piece;
  std::string& into = kept ? response.body : piece;
  if (const auto length = parser->content_length(); length && kept) {
    into.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, hop.max_body_bytes)));
  }
  while (!parser->is_done()) {
    const std::size_t before = into.size();
    std::size_t room = counted ? COUNT_PIECE_BYTES : BODY_PIECE_BYTES;
    if (kept) {
      // One byte past the limit is room enough for the parser to find the
      // body too long, and the buffer never grows further.
      const std::size_t left = hop.max_body_bytes - std::min(before, hop.max_body_bytes);
      if (left < room) {
        room = left + 1;
      }
      if (const auto remaining = parser->content_length_remaining(); remaining && *remaining < room) {
        room = std::max<std::size_t>(1, static_cast<std::size_t>(*remaining));
      }
      const std::size_t most = hop.max_body_bytes < std::numeric_limits<std::size_t>::max() ? hop.max_body_bytes + 1
                                                                                          : hop.max_body_bytes;
      if (before + room > into.capacity()) {
        // Grown by hand: reserve() itself would double the capacity past the limit.
        std::string grown;
        grown.reserve(std::min(most, std::max(2 * into.capacity(), before + room)));
        grown.append(into);
        into.swap(grown);
      }
    }
    into.resize(before + room);
    auto& body = parser->get().body();
    body.data = into.data() + before;
    body.size = room;
    auto [read_error, bytes] = co_await http::async_read(stream, connection.buffer, *parser, USE_TUPLE);
    (void)bytes;
    const std::size_t got = room - parser->get().body().size;
    into.resize(before + got);
    response.body_bytes += got;
    if (counted) {
      piece.clear();
    }
    if (read_error == http::error::need_buffer) {
      read_error = {};
    }
    if (until_close && response.body_bytes > hop.max_body_bytes && !read_error) {
      read_error = http::error::body_limit;
    }
    if ((read_error || state.aborted != AbortReason::None) && hop.sink != nullptr && !piece.empty()) {
      // What arrived before the failure still arrived: a sink that counts
      // bytes (the speed check) must see the last piece too.
      (*hop.sink)(piece);
      piece.clear();
    }
    check(state, Phase::Exchange, read_error);
    if (hop.sink != nullptr && !piece.empty()) {
      const bool more = (*hop.sink)(piece);
      piece.clear();
      if (!more) {
        co_return response;
      }
    }
  }
  keep = parser->keep_alive();
  co_return response;
}

}  // namespace

asio::awaitable<async::Semaphore::Permit> HttpClient::Impl::take_permit(std::shared_ptr<Impl> self,
                                                                       RequestState& state) {
  std::optional<async::Semaphore::Permit> at_once = self->permits.try_acquire();
  if (!at_once && self->pool.evict_oldest()) {
    at_once = self->permits.try_acquire();
  }
  if (at_once) {
    co_return std::move(*at_once);
  }
  // An abort emits the request's signal, which ends this wait.
  std::optional<async::Semaphore::Permit> granted;
  try {
    async::Semaphore::Permit permit = co_await self->permits.acquire();
    granted.emplace(std::move(permit));
  } catch (const async::Cancelled&) {
  }
  if (!granted || state.aborted != AbortReason::None) {
    fail(state, Phase::Wait, asio::error::operation_aborted);
  }
  co_return std::move(*granted);
}

asio::awaitable<std::unique_ptr<Connection>> HttpClient::Impl::open(std::shared_ptr<Impl> self, RequestState& state,
                                                                    const Hop& hop, std::string key) {
  async::Semaphore::Permit permit = co_await take_permit(self, state);
  auto connection = std::make_unique<Connection>(self->executor);
  connection->key = std::move(key);
  connection->permit = std::move(permit);
  const InUse in_use(state, *connection);

  const Url& dial = hop.proxy ? *hop.proxy : hop.url;
  error_code literal_error;
  const asio::ip::address literal = asio::ip::make_address(dial.host, literal_error);
  if (!literal_error) {
    // Numeric hosts (every local proxy) skip the resolver altogether.
    const auto [ec] = co_await connection->socket.async_connect(tcp::endpoint(literal, dial.port), USE_TUPLE);
    check(state, Phase::Connect, ec);
  } else {
    // A lookup of its own thread; an abort ends the wait on `wake`.
    asio::steady_timer wake(self->executor, asio::steady_timer::time_point::max());
    const std::optional<LookupAnswer> answer = co_await self->lookup.resolve(dial.host, dial.port, wake);
    check(state, Phase::Resolve, answer ? answer->error : error_code(asio::error::operation_aborted));
    const auto [ec, endpoint] = co_await asio::async_connect(connection->socket, answer->endpoints, USE_TUPLE);
    (void)endpoint;
    check(state, Phase::Connect, ec);
  }
  error_code ignored;
  connection->socket.set_option(tcp::no_delay(true), ignored);

  if (hop.tunnel()) {
    const std::string target = hop.url.host_port();
    const std::string wire = connect_head(target);
    const auto [write_error, written] = co_await asio::async_write(connection->socket, asio::buffer(wire), USE_TUPLE);
    (void)written;
    check(state, Phase::ProxyTunnel, write_error);
    http::response_parser<http::empty_body> reply;
    reply.header_limit(MAX_HEADER_BYTES);
    reply.skip(true);  // a CONNECT answer has no body: the tunnel follows the head
    const auto [read_error, bytes] =
        co_await http::async_read_header(connection->socket, connection->buffer, reply, USE_TUPLE);
    (void)bytes;
    check(state, Phase::ProxyTunnel, read_error);
    const unsigned status = reply.get().result_int();
    if (status < 200 || status >= 300) {
      const std::string reason = reason_text(reply.get().reason(), status);
      fail_with("ProxyError", "прокси отказал в CONNECT: " + std::to_string(status) + (reason.empty() ? "" : " " + reason));
    }
    if (connection->buffer.size() != 0) {
      fail_with("ProxyError", "прокси прислал лишние данные после CONNECT: " + hop.proxy->host_port());
    }
  }

  if (hop.url.scheme == Scheme::Https) {
    connection->tls.emplace(connection->socket, self->tls_context().native());
    SSL* native = connection->tls->native_handle();
    const std::string& host = hop.url.host;
    const bool numeric = is_ip_literal(host);
    if (!numeric) {
      SSL_set_tlsext_host_name(native, host.c_str());  // SNI, also when nothing is verified
    }
    if (hop.verify == TlsVerify::On) {
      SSL_set_verify(native, SSL_VERIFY_PEER, nullptr);
      const int named = numeric ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str())
                                : SSL_set1_host(native, host.c_str());
      if (named != 1) {
        fail_with("TlsError", "не задать имя для проверки сертификата: " + host);
      }
    } else {
      SSL_set_verify(native, SSL_VERIFY_NONE, nullptr);
    }
    const auto [ec] = co_await connection->tls->async_handshake(ssl::stream_base::client, USE_TUPLE);
    if (ec && state.aborted == AbortReason::None && hop.verify == TlsVerify::On) {
      const long verdict = SSL_get_verify_result(native);
      if (verdict != X509_V_OK) {
        fail_with("TlsError", "сертификат " + host + " не прошёл проверку: " + X509_verify_cert_error_string(verdict));
      }
    }
    check(state, Phase::Handshake, ec);
  }
  co_return connection;
}

asio::awaitable<Response> HttpClient::Impl::hop(std::shared_ptr<Impl> self, RequestState& state, const Request& request,
                                                const Hop& hop) {
  const Url& url = hop.url;
  std::string key;
  key.reserve(64);
  key += url.scheme_name();
  key += "://";
  key += url.host_port();
  if (hop.proxy) {
    key += " via ";
    key += hop.proxy->host_port();
  }
  key += hop.verify == TlsVerify::On ? " verified" : " unverified";

  const std::string wire = request_head(
      request, url, self->options.headers,
      HeadOptions{.absolute_form = hop.proxy.has_value() && !hop.tunnel(),
                  .close_after = self->options.connector.reuse == ConnectionReuse::CloseEach});
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> connection;
    if (self->options.connector.reuse == ConnectionReuse::Keep && attempt == 0) {
      connection = self->pool.take(key);
    }
    if (!connection) {
      std::unique_ptr<Connection> opened = co_await open(self, state, hop, key);
      connection = std::move(opened);
    }
    bool keep = false;
    const InUse in_use(state, *connection);
    // The stream is chosen before anything is awaited: GCC 12 miscompiles a
    // co_await inside a conditional expression (it ran the TLS branch for
    // plain connections).
    asio::awaitable<std::optional<Response>> exchange =
        connection->tls ? transact(*connection->tls, *connection, state, hop, wire, keep)
                        : transact(connection->socket, *connection, state, hop, wire, keep);
    std::optional<Response> response = co_await std::move(exchange);
    if (!response) {
      continue;  // a stale idle connection: once more on a new one
    }
    if (keep) {
      self->park(std::move(connection));
    }
    co_return std::move(*response);
  }
}

asio::awaitable<Response> HttpClient::Impl::flow(std::shared_ptr<Impl> self, std::shared_ptr<RequestState> state,
                                                 Request request, BodySink sink) {
  // An abort cancels the operation in progress through the signal; the flow
  // must then fail at its own checks, not be thrown out of the next co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::optional<Url> proxy = request.proxy ? std::optional<Url>(parse_url(*request.proxy)) : std::nullopt;
  Url url = parse_url(request.url);
  for (int redirects = 0;; ++redirects) {
    state->scene = scene_of(url, proxy, state->scene.timeout_s, request.max_body_bytes);
    const std::string method = request.method;
    const Hop hop{.url = url,
                  .proxy = proxy,
                  .verify = request.verify,
                  .max_body_bytes = request.max_body_bytes,
                  .head_only = method == "HEAD",
                  .idempotent = method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" ||
                                method == "DELETE",
                  .follow_redirects = request.redirects == Redirects::Follow,
                  .answer_body = request.answer_body,
                  .sink = sink ? &sink : nullptr};
    Response response = co_await Impl::hop(self, *state, request, hop);
    NextHop next = follow_redirect(request, url, response.status, response.header("Location"), redirects);
    if (std::holds_alternative<std::monostate>(next)) {
      co_return response;
    }
    if (const Failure* failure = std::get_if<Failure>(&next)) {
      throw RequestFailed{*failure};
    }
    url = std::move(std::get<Url>(next));
  }
}

asio::awaitable<Outcome<Response>> HttpClient::Impl::try_run(std::shared_ptr<Impl> self, Request request,
                                                            BodySink sink) {
  std::optional<Failure> refused;
  try {
    if (request.proxy) {
      const Url proxy = parse_url(*request.proxy);
      if (proxy.scheme != Scheme::Http) {
        fail_with("InvalidUrlError", "прокси поддерживается только как http://: «" + *request.proxy + "»");
      }
    }
    const Url url = parse_url(request.url);
    if (!is_token(request.method)) {
      throw ValueError("недопустимый метод HTTP: «" + text::printable(request.method) + "»");
    }
    check_headers(request.headers);
    if (self->closed) {
      fail_with("ConnectError", "HTTP-клиент закрыт: " + url.host);
    }
  } catch (const RequestFailed& e) {
    refused = e.failure;
  } catch (const Error& e) {
    refused = failure_of(e);
  }
  if (refused) {
    co_return std::move(*refused);
  }

  auto state = std::make_shared<RequestState>(self->executor);
  state->scene.timeout_s = request.timeout_s;
  const Tracking tracking(*self, *state);
  {
    // Every request has a limit: a missing, huge or negative one is clamped.
    const double limit_s =
        std::isnan(request.timeout_s) ? MAX_TIMEOUT_S : std::clamp(request.timeout_s, 0.0, MAX_TIMEOUT_S);
    state->deadline.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit_s)));
    state->deadline.async_wait([state](const error_code& ec) {
      if (!ec) {
        state->abort(AbortReason::Timeout);
      }
    });
  }
  std::optional<Response> response;
  std::optional<Failure> failure;
  try {
    asio::awaitable<Response> guarded = async::with_stop(flow(self, state, std::move(request), std::move(sink)),
                                                         state->signal, [state] { state->abort(AbortReason::Cancelled); });
    Response answered = co_await std::move(guarded);
    response.emplace(std::move(answered));
  } catch (const RequestFailed& e) {
    failure = e.failure;
  } catch (const Error& e) {
    failure = failure_of(e);  // a URL of a redirect, a header of the caller's
  }
  if (failure) {
    co_return std::move(*failure);
  }
  co_return std::move(*response);
}

HttpClient::HttpClient(boost::asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

HttpClient::~HttpClient() {
  impl_->close();
}

boost::asio::awaitable<Outcome<Response>> HttpClient::try_fetch(Request request) {
  return Impl::try_run(impl_, std::move(request), nullptr);
}

boost::asio::awaitable<Outcome<Response>> HttpClient::try_fetch_streamed(Request request, BodySink sink) {
  if (!sink) {
    throw ValueError("fetch_streamed без приёмника тела");
  }
  return Impl::try_run(impl_, std::move(request), std::move(sink));
}

boost::asio::awaitable<Response> HttpClient::fetch(Request request) {
  Outcome<Response> outcome = co_await try_fetch(std::move(request));
  co_return std::move(outcome).take_or_raise();
}

boost::asio::awaitable<Response> HttpClient::fetch_streamed(Request request, BodySink sink) {
  Outcome<Response> outcome = co_await try_fetch_streamed(std::move(request), std::move(sink));
  co_return std::move(outcome).take_or_raise();
}

void HttpClient::close() {
  impl_->close();
}

boost::asio::awaitable<Outcome<Response>> fetch_once(Request request, ClientOptions options) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  HttpClient client(executor, std::move(options));
  Outcome<Response> outcome = co_await client.try_fetch(std::move(request));
  co_return outcome;
}

Response fetch_blocking(Request request, ClientOptions options, std::stop_token stop) {
  return async::run_blocking(fetch_once(std::move(request), std::move(options)), std::move(stop)).take_or_raise();
}

}  // namespace brisvane::net
