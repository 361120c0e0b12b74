// The HTTP/1.1 client on Asio coroutines and Beast's response parser.
//
// Shape of one fetch: the request's URL is split, a deadline timer is armed
// for the whole call, then each hop (the first URL and every redirect) takes
// a connection (an idle one of the same origin, or a new one under a permit
// of the client's connection limit), writes the request head and body in
// one write, and reads the answer with a parser that enforces the header and
// body limits. When the deadline fires it closes whatever the request is
// waiting on (name lookup, permit queue, socket), so every wait ends at once
// whether or not the operation in progress honours cancellation; the request
// then reports TimeoutError. HttpClient::close() does the same to every
// request in flight.
//
// Everything runs on the client's executor, which must not run handlers on
// several threads at once: no state here is locked.
//
// GCC 12 (Debian's) lays out coroutine frames wrongly for some shapes of
// code, and the result runs the wrong branch or reads freed slots only in
// some builds. So here every co_await initialises a declaration, every
// branch or loop body that awaits declares something of its own, and no
// co_await stands inside a conditional expression or another expression.

#include "core/net/http_client.h"

#include "core/net/name_lookup.h"

#include "core/errors.h"
#include "core/net/tls.h"
#include "core/net/tls_context.h"
#include "core/net/url.h"
#include "core/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cmath>
#include <exception>

namespace brisvane::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t MAX_HEADER_BYTES = 64 * 1024;
constexpr double MAX_TIMEOUT_S = 24 * 3600.0;
constexpr std::size_t MAX_IDLE_CONNECTIONS = 32;
constexpr std::chrono::seconds IDLE_TIMEOUT_S{15};
// Informational answers (103 Early Hints and the like) skipped before the real one.
constexpr int MAX_INTERIM_ANSWERS = 8;

// ---------------------------------------------------------------------------
// The connection limit: an async semaphore whose waiters sleep on a timer
// that only a grant or an abort wakes.

class Semaphore {
 public:
  struct Waiter {
    Waiter(asio::any_io_executor executor, Semaphore& owner)
        : wake(std::move(executor), asio::steady_timer::time_point::max()), semaphore(&owner) {}
    ~Waiter() { semaphore->unlink(*this); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    asio::steady_timer wake;
    Semaphore* semaphore;
    bool granted = false;
    bool linked = false;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };

  explicit Semaphore(std::size_t limit) : limit_(limit) {}

  bool try_acquire() {
    if (limit_ != 0 && used_ >= limit_) {
      return false;
    }
    ++used_;
    return true;
  }

  // A released permit goes straight to the longest waiter, if any.
  void release() {
    if (Waiter* first = head_) {
      unlink(*first);
      first->granted = true;
      first->wake.cancel();
      return;
    }
    --used_;
  }

  void enqueue(Waiter& waiter) {
    waiter.linked = true;
    waiter.prev = tail_;
    waiter.next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = &waiter;
    tail_ = &waiter;
  }

  void unlink(Waiter& waiter) {
    if (!waiter.linked) {
      return;
    }
    (waiter.prev != nullptr ? waiter.prev->next : head_) = waiter.next;
    (waiter.next != nullptr ? waiter.next->prev : tail_) = waiter.prev;
    waiter.linked = false;
  }

  [[nodiscard]] bool has_waiters() const { return head_ != nullptr; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// One held permit; given back when the connection that holds it closes.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<Semaphore> semaphore) : semaphore_(std::move(semaphore)) {}
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    reset();
    semaphore_ = std::move(other.semaphore_);
    return *this;
  }
  ~Permit() { reset(); }

  void reset() {
    if (semaphore_) {
      std::exchange(semaphore_, nullptr)->release();
    }
  }

 private:
  std::shared_ptr<Semaphore> semaphore_;
};

// ---------------------------------------------------------------------------

struct Connection {
  explicit Connection(asio::any_io_executor executor) : socket(std::move(executor)) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void close() {
    error_code ignored;
    socket.close(ignored);
  }

  // An idle connection is worth reusing only while the peer has neither
  // closed it nor sent anything unasked.
  bool looks_alive() {
    error_code ec;
    socket.non_blocking(true, ec);
    char byte = 0;
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    error_code ignored;
    socket.non_blocking(false, ignored);
    return ec == asio::error::would_block;
  }

  std::string key;  // the origin it serves: scheme, host, port, proxy, verification
  tcp::socket socket;
  std::optional<ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buffer;
  Permit permit;
  Clock::time_point idle_since{};
  bool reused = false;
};

enum class AbortReason { None, Timeout, Closed };

// What the deadline and close() need to reach while a request waits.
struct RequestState {
  explicit RequestState(asio::any_io_executor executor) : deadline(std::move(executor)) {}

  void abort(AbortReason reason) {
    if (aborted != AbortReason::None || finished) {
      return;
    }
    aborted = reason;
    if (waiter != nullptr) {
      waiter->wake.cancel();
    }
    if (lookup_wake != nullptr) {
      lookup_wake->cancel();
    }
    if (connection != nullptr) {
      connection->close();
    }
  }

  asio::steady_timer deadline;
  double timeout_s = 0;
  AbortReason aborted = AbortReason::None;
  bool finished = false;
  Semaphore::Waiter* waiter = nullptr;
  asio::steady_timer* lookup_wake = nullptr;
  Connection* connection = nullptr;
  RequestState* prev = nullptr;
  RequestState* next = nullptr;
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

enum class Phase { Wait, Resolve, Connect, ProxyTunnel, Handshake, Exchange };

bool is_disconnect(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated ||
         ec == asio::error::not_connected;
}

bool is_http_syntax(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_version).category() && !is_disconnect(ec) &&
         ec != http::error::body_limit && ec != http::error::need_buffer;
}

// 20 -> "20", 0.3 -> "0.3".
std::string seconds_text(double seconds) {
  std::string shown = text::format_real(seconds);
  if (shown.ends_with(".0")) {
    shown.resize(shown.size() - 2);
  }
  return shown;
}

std::string connect_failure_text(const error_code& ec) {
  if (ec == asio::error::connection_refused) {
    return "соединение отклонено";
  }
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable) {
    return "узел недоступен";
  }
  if (ec == asio::error::timed_out) {
    return "узел не отвечает";
  }
  if (ec == asio::error::connection_reset) {
    return "соединение сброшено";
  }
  return "не удалось соединиться (" + text::decode_utf8_lossy(ec.message()) + ")";
}

std::string tls_reason(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) {
      return reason;
    }
  }
  return text::decode_utf8_lossy(ec.message());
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
  BodySink* sink;  // null: the body goes into Response::body

  [[nodiscard]] bool tunnel() const { return proxy.has_value() && url.scheme == Scheme::Https; }
};

// Throws the failure kind for an error of `phase`. An abort by the deadline
// or by close() wins over whatever the interrupted operation reported.
[[noreturn]] void fail(const RequestState& state, const Hop& hop, Phase phase, const error_code& ec) {
  const std::string& host = hop.url.host;
  if (state.aborted == AbortReason::Timeout) {
    throw TimeoutError("время ожидания истекло (" + seconds_text(state.timeout_s) + " с): " + host);
  }
  if (state.aborted == AbortReason::Closed) {
    throw ConnectError("HTTP-клиент закрыт: " + host);
  }
  if (ec == asio::error::operation_aborted) {
    throw ConnectError("запрос отменён: " + host);
  }
  const std::string proxy_name = hop.proxy ? hop.proxy->host_port() : std::string();
  switch (phase) {
    case Phase::Wait:
      throw ConnectError("запрос отменён: " + host);
    case Phase::Resolve:
      if (hop.proxy) {
        throw ProxyError("не найден адрес прокси: " + hop.proxy->host);
      }
      throw ConnectError("не найден адрес узла: " + host);
    case Phase::Connect:
      if (hop.proxy) {
        throw ProxyError("прокси недоступен: " + proxy_name + " (" + connect_failure_text(ec) + ")");
      }
      throw ConnectError(connect_failure_text(ec) + ": " + hop.url.host_port());
    case Phase::ProxyTunnel:
      if (is_http_syntax(ec)) {
        throw ProxyError("прокси ответил на CONNECT не по HTTP: " + proxy_name);
      }
      throw ProxyError("прокси оборвал соединение: " + proxy_name + " (CONNECT " + hop.url.host_port() + ")");
    case Phase::Handshake:
      if (is_disconnect(ec)) {
        if (hop.proxy) {
          throw ProxyError("туннель через прокси " + proxy_name + " оборвался во время TLS: " + host);
        }
        if (ec == asio::error::connection_reset) {
          throw ConnectError("соединение сброшено во время TLS: " + host);
        }
        throw TlsError("соединение закрыто во время TLS: " + host);
      }
      throw TlsError("ошибка TLS с " + host + ": " + tls_reason(ec));
    case Phase::Exchange:
      if (ec == http::error::body_limit) {
        throw BodyTooLargeError("ответ больше " + std::to_string(hop.max_body_bytes) + " байт: " + host);
      }
      if (ec == http::error::header_limit) {
        throw ProtocolError("слишком длинные заголовки ответа: " + host);
      }
      if (is_http_syntax(ec)) {
        throw ProtocolError("ответ не по протоколу HTTP от " + host + " (" + ec.message() + ")");
      }
      if (ec.category() == asio::error::get_ssl_category()) {
        throw TlsError("ошибка TLS с " + host + ": " + tls_reason(ec));
      }
      if (hop.proxy) {
        throw ProxyError("прокси " + proxy_name + " оборвал соединение с " + host);
      }
      if (ec == asio::error::connection_reset) {
        throw ConnectError("соединение сброшено: " + host);
      }
      if (is_disconnect(ec)) {
        throw ConnectError("соединение закрыто до конца ответа: " + host);
      }
      throw ConnectError("ошибка соединения с " + host + " (" + text::decode_utf8_lossy(ec.message()) + ")");
  }
  throw ConnectError(ec.message());
}

void check(const RequestState& state, const Hop& hop, Phase phase, const error_code& ec) {
  if (ec || state.aborted != AbortReason::None) {
    fail(state, hop, phase, ec);
  }
}

bool is_token(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) {
      throw ValueError("недопустимое имя заголовка: «" + text::decode_utf8_lossy(name) + "»");
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw ValueError("недопустимое значение заголовка " + name);
    }
  }
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& entry : headers) {
    if (text::iequals_ascii(entry.first, name)) {
      return true;
    }
  }
  return false;
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// ---------------------------------------------------------------------------

struct HttpClient::Impl {
  Impl(asio::any_io_executor executor_in, ClientOptions options_in)
      : executor(std::move(executor_in)),
        options(std::move(options_in)),
        permits(std::make_shared<Semaphore>(options.connector.limit)),
        lookup(executor) {
    check_headers(options.headers);
  }

  ~Impl() { close(); }

  void close() {
    closed = true;
    idle.clear();
    lookup.close();
    for (RequestState* state = in_flight; state != nullptr; state = state->next) {
      state->abort(AbortReason::Closed);
    }
  }

  void track(RequestState& state) {
    state.next = in_flight;
    if (in_flight != nullptr) {
      in_flight->prev = &state;
    }
    in_flight = &state;
  }

  void untrack(RequestState& state) {
    (state.prev != nullptr ? state.prev->next : in_flight) = state.next;
    if (state.next != nullptr) {
      state.next->prev = state.prev;
    }
    state.prev = state.next = nullptr;
  }

  std::unique_ptr<Connection> take_idle(const std::string& key) {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = idle.size(); i-- > 0;) {
      if (idle[i]->key != key) {
        continue;
      }
      std::unique_ptr<Connection> found = std::move(idle[i]);
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      if (now - found->idle_since < IDLE_TIMEOUT_S && found->looks_alive()) {
        found->reused = true;
        return found;
      }
    }
    return nullptr;
  }

  // A connection whose answer was read to the end may serve the next request
  // to its origin. Under a full limit it is closed instead, so that its
  // permit goes to a request that is waiting.
  void park(std::unique_ptr<Connection> connection) {
    if (closed || options.connector.reuse == ConnectionReuse::CloseEach || permits->has_waiters()) {
      return;
    }
    if (idle.size() >= MAX_IDLE_CONNECTIONS) {
      idle.erase(idle.begin());
    }
    connection->idle_since = Clock::now();
    idle.push_back(std::move(connection));
  }

  // Closes the longest idle connection to free its permit.
  bool evict_idle() {
    if (idle.empty()) {
      return false;
    }
    idle.erase(idle.begin());
    return true;
  }

  TlsContext& tls_context() {
    if (!tls) {
      tls = options.connector.tls ? options.connector.tls : ssl_context();
    }
    return *tls;
  }

  std::string request_head(const Request& request, const Url& url, bool absolute_form) const {
    std::string out;
    out.reserve(256 + request.body.size());
    out += request.method;
    out += ' ';
    out += absolute_form ? url.text() : url.target;
    out += " HTTP/1.1\r\n";
    if (!has_header(request.headers, "Host")) {
      append_header(out, "Host", url.authority());
    }
    for (const auto& [name, value] : options.headers) {
      if (!has_header(request.headers, name)) {
        append_header(out, name, value);
      }
    }
    bool accept = false;
    bool accept_encoding = false;
    for (const auto& [name, value] : request.headers) {
      // The framing of the body is ours to state.
      if (text::iequals_ascii(name, "Content-Length") || text::iequals_ascii(name, "Transfer-Encoding")) {
        continue;
      }
      accept = accept || text::iequals_ascii(name, "Accept");
      accept_encoding = accept_encoding || text::iequals_ascii(name, "Accept-Encoding");
      append_header(out, name, value);
    }
    accept = accept || has_header(options.headers, "Accept");
    accept_encoding = accept_encoding || has_header(options.headers, "Accept-Encoding");
    if (!accept) {
      append_header(out, "Accept", "*/*");
    }
    if (!accept_encoding) {
      append_header(out, "Accept-Encoding", "identity");  // the body is read as sent: no decompression here
    }
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      append_header(out, "Content-Length", std::to_string(request.body.size()));
    }
    if (options.connector.reuse == ConnectionReuse::CloseEach) {
      append_header(out, "Connection", "close");
    }
    out += "\r\n";
    out += request.body;
    return out;
  }

  // Keeps a request in the client's list of requests in flight and disarms
  // its deadline when it ends, however it ends.
  class Tracking {
   public:
    Tracking(Impl& client, std::shared_ptr<RequestState> state) : client_(client), state_(std::move(state)) {
      client_.track(*state_);
    }
    ~Tracking() {
      state_->finished = true;
      state_->connection = nullptr;
      state_->deadline.cancel();
      client_.untrack(*state_);
    }
    Tracking(const Tracking&) = delete;
    Tracking& operator=(const Tracking&) = delete;

   private:
    Impl& client_;
    std::shared_ptr<RequestState> state_;
  };

  static asio::awaitable<Response> run(std::shared_ptr<Impl> self, Request request, BodySink sink);
  static asio::awaitable<Response> hop(std::shared_ptr<Impl> self, RequestState& state, const Request& request,
                                       const Hop& hop);
  static asio::awaitable<std::unique_ptr<Connection>> open(std::shared_ptr<Impl> self, RequestState& state,
                                                           const Hop& hop, std::string key);
  static asio::awaitable<Permit> take_permit(std::shared_ptr<Impl> self, RequestState& state, const Hop& hop);

  asio::any_io_executor executor;
  ClientOptions options;
  std::shared_ptr<Semaphore> permits;
  NameLookup lookup;
  std::shared_ptr<TlsContext> tls;
  std::vector<std::unique_ptr<Connection>> idle;  // oldest first
  RequestState* in_flight = nullptr;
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
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(wire), use_tuple);
  (void)written;
  if (write_error && connection.reused && state.aborted == AbortReason::None) {
    co_return std::nullopt;
  }
  check(state, hop, Phase::Exchange, write_error);

  std::optional<http::response_parser<http::buffer_body>> parser;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->header_limit(MAX_HEADER_BYTES);
    parser->body_limit(hop.max_body_bytes);
    if (hop.head_only) {
      parser->skip(true);
    }
    auto [read_error, bytes] = co_await http::async_read_header(stream, connection.buffer, *parser, use_tuple);
    (void)bytes;
    if (read_error && connection.reused && hop.idempotent && !parser->got_some() && is_disconnect(read_error) &&
        state.aborted == AbortReason::None) {
      co_return std::nullopt;
    }
    check(state, hop, Phase::Exchange, read_error);
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101 || interim == MAX_INTERIM_ANSWERS) {
      break;
    }
  }

  Response response;
  const auto& message = parser->get();
  response.status = static_cast<int>(message.result_int());
  response.reason = std::string(message.reason());
  if (response.reason.empty()) {
    response.reason = std::string(http::obsolete_reason(message.result()));
  }
  response.url = hop.url.text();
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  if (hop.follow_redirects && is_redirect(response.status) && response.header("Location")) {
    co_return response;  // the body of an answer that is followed is never read
  }

  std::string piece;
  std::string& into = hop.sink != nullptr ? piece : response.body;
  if (const auto length = parser->content_length(); length && hop.sink == nullptr) {
    into.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, hop.max_body_bytes)));
  }
  while (!parser->is_done()) {
    const std::size_t before = into.size();
    into.resize(before + BODY_PIECE_BYTES);
    auto& body = parser->get().body();
    body.data = into.data() + before;
    body.size = BODY_PIECE_BYTES;
    auto [read_error, bytes] = co_await http::async_read(stream, connection.buffer, *parser, use_tuple);
    (void)bytes;
    const std::size_t got = BODY_PIECE_BYTES - parser->get().body().size;
    into.resize(before + got);
    if (read_error == http::error::need_buffer) {
      read_error = {};
    }
    check(state, hop, Phase::Exchange, read_error);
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

asio::awaitable<Permit> HttpClient::Impl::take_permit(std::shared_ptr<Impl> self, RequestState& state, const Hop& hop) {
  if (self->permits->try_acquire() || (self->evict_idle() && self->permits->try_acquire())) {
    co_return Permit(self->permits);
  }
  Semaphore::Waiter waiter(self->executor, *self->permits);
  self->permits->enqueue(waiter);
  state.waiter = &waiter;
  auto [woken] = co_await waiter.wake.async_wait(use_tuple);
  (void)woken;  // a grant and an abort both cancel the wait; `granted` tells them apart
  state.waiter = nullptr;
  self->permits->unlink(waiter);
  Permit permit = waiter.granted ? Permit(self->permits) : Permit();
  if (!waiter.granted || state.aborted != AbortReason::None) {
    fail(state, hop, Phase::Wait, asio::error::operation_aborted);
  }
  co_return permit;
}

asio::awaitable<std::unique_ptr<Connection>> HttpClient::Impl::open(std::shared_ptr<Impl> self, RequestState& state,
                                                                    const Hop& hop, std::string key) {
  Permit permit = co_await take_permit(self, state, hop);
  auto connection = std::make_unique<Connection>(self->executor);
  connection->key = std::move(key);
  connection->permit = std::move(permit);
  const InUse in_use(state, *connection);

  const Url& dial = hop.proxy ? *hop.proxy : hop.url;
  error_code literal_error;
  const asio::ip::address literal = asio::ip::make_address(dial.host, literal_error);
  if (!literal_error) {
    // Numeric hosts (every local proxy) skip the resolver altogether.
    auto [ec] = co_await connection->socket.async_connect(tcp::endpoint(literal, dial.port), use_tuple);
    check(state, hop, Phase::Connect, ec);
  } else {
    // A lookup of its own thread, which the deadline can stop waiting for.
    asio::steady_timer wake(self->executor, asio::steady_timer::time_point::max());
    state.lookup_wake = &wake;
    const std::optional<LookupAnswer> answer = co_await self->lookup.resolve(dial.host, dial.port, wake);
    state.lookup_wake = nullptr;
    check(state, hop, Phase::Resolve, answer ? answer->error : error_code(asio::error::operation_aborted));
    auto [ec, endpoint] = co_await asio::async_connect(connection->socket, answer->endpoints, use_tuple);
    (void)endpoint;
    check(state, hop, Phase::Connect, ec);
  }
  error_code ignored;
  connection->socket.set_option(tcp::no_delay(true), ignored);

  if (hop.tunnel()) {
    const std::string target = hop.url.host_port();
    const std::string wire = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    auto [write_error, written] = co_await asio::async_write(connection->socket, asio::buffer(wire), use_tuple);
    (void)written;
    check(state, hop, Phase::ProxyTunnel, write_error);
    http::response_parser<http::empty_body> reply;
    reply.header_limit(MAX_HEADER_BYTES);
    reply.skip(true);  // a CONNECT answer has no body: the tunnel follows the head
    auto [read_error, bytes] =
        co_await http::async_read_header(connection->socket, connection->buffer, reply, use_tuple);
    (void)bytes;
    check(state, hop, Phase::ProxyTunnel, read_error);
    const unsigned status = reply.get().result_int();
    if (status < 200 || status >= 300) {
      std::string reason(reply.get().reason());
      throw ProxyError("прокси отказал в CONNECT: " + std::to_string(status) + (reason.empty() ? "" : " " + reason));
    }
    if (connection->buffer.size() != 0) {
      throw ProxyError("прокси прислал лишние данные после CONNECT: " + hop.proxy->host_port());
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
        throw TlsError("не задать имя для проверки сертификата: " + host);
      }
    } else {
      SSL_set_verify(native, SSL_VERIFY_NONE, nullptr);
    }
    auto [ec] = co_await connection->tls->async_handshake(ssl::stream_base::client, use_tuple);
    if (ec && state.aborted == AbortReason::None && hop.verify == TlsVerify::On) {
      const long verdict = SSL_get_verify_result(native);
      if (verdict != X509_V_OK) {
        throw TlsError("сертификат " + host + " не прошёл проверку: " + X509_verify_cert_error_string(verdict));
      }
    }
    check(state, hop, Phase::Handshake, ec);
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

  const std::string wire = self->request_head(request, url, hop.proxy.has_value() && !hop.tunnel());
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> connection;
    if (self->options.connector.reuse == ConnectionReuse::Keep && attempt == 0) {
      connection = self->take_idle(key);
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

asio::awaitable<Response> HttpClient::Impl::run(std::shared_ptr<Impl> self, Request request, BodySink sink) {
  const std::optional<Url> proxy = request.proxy ? std::optional<Url>(parse_url(*request.proxy)) : std::nullopt;
  if (proxy && proxy->scheme != Scheme::Http) {
    throw InvalidUrlError("прокси поддерживается только как http://: «" + *request.proxy + "»");
  }
  Url url = parse_url(request.url);
  if (!is_token(request.method)) {
    throw ValueError("недопустимый метод HTTP: «" + text::decode_utf8_lossy(request.method) + "»");
  }
  check_headers(request.headers);
  if (self->closed) {
    throw ConnectError("HTTP-клиент закрыт: " + url.host);
  }

  auto state = std::make_shared<RequestState>(self->executor);
  state->timeout_s = request.timeout_s;
  const Tracking tracking(*self, state);
  {
    // Every request has a limit: a missing, huge or negative one is clamped.
    const double limit_s =
        std::isnan(request.timeout_s) ? MAX_TIMEOUT_S : std::clamp(request.timeout_s, 0.0, MAX_TIMEOUT_S);
    state->deadline.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_s)));
    state->deadline.async_wait([state](const error_code& ec) {
      if (!ec) {
        state->abort(AbortReason::Timeout);
      }
    });
  }

  for (int redirects = 0;; ++redirects) {
    const std::string method = request.method;
    const Hop hop{.url = url,
                  .proxy = proxy,
                  .verify = request.verify,
                  .max_body_bytes = request.max_body_bytes,
                  .head_only = method == "HEAD",
                  .idempotent = method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" ||
                                method == "DELETE",
                  .follow_redirects = request.redirects == Redirects::Follow,
                  .sink = sink ? &sink : nullptr};
    Response response = co_await Impl::hop(self, *state, request, hop);
    const std::optional<std::string> location = request.redirects == Redirects::Follow && is_redirect(response.status)
                                                    ? response.header("Location")
                                                    : std::nullopt;
    if (!location) {
      co_return response;
    }
    if (redirects >= request.max_redirects) {
      throw RedirectError("слишком много перенаправлений (" + std::to_string(request.max_redirects) + "): " + url.host);
    }
    Url next;
    try {
      next = resolve_url(url, *location);
    } catch (const InvalidUrlError& e) {
      throw RedirectError("неверный адрес перенаправления с " + url.host + ": " + e.what());
    }
    // 303 always, and 301/302 after a POST, turn into a GET without a body,
    // as browsers do; 307 and 308 repeat the request as it was.
    if (response.status == 303 || ((response.status == 301 || response.status == 302) && method == "POST")) {
      if (request.method != "HEAD") {
        request.method = "GET";
      }
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) { return text::iequals_ascii(h.first, "Content-Type"); });
    }
    // Credentials meant for one host are not handed to another.
    if (next.host != url.host) {
      std::erase_if(request.headers, [](const auto& h) {
        return text::iequals_ascii(h.first, "Authorization") || text::iequals_ascii(h.first, "Cookie") ||
               text::iequals_ascii(h.first, "Proxy-Authorization");
      });
    }
    url = std::move(next);
  }
}

HttpClient::HttpClient(boost::asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

HttpClient::~HttpClient() {
  impl_->close();
}

boost::asio::awaitable<Response> HttpClient::fetch(Request request) {
  return Impl::run(impl_, std::move(request), nullptr);
}

boost::asio::awaitable<Response> HttpClient::fetch_streamed(Request request, BodySink sink) {
  if (!sink) {
    throw ValueError("fetch_streamed без приёмника тела");
  }
  return Impl::run(impl_, std::move(request), std::move(sink));
}

void HttpClient::close() {
  impl_->close();
}

Response fetch_blocking(Request request, ClientOptions options) {
  asio::io_context io(1);
  std::exception_ptr failure;
  std::optional<Response> result;
  {
    HttpClient client(io.get_executor(), std::move(options));
    asio::co_spawn(io, client.fetch(std::move(request)), [&](std::exception_ptr error, Response response) {
      failure = error;
      if (!error) {
        result = std::move(response);
      }
    });
    io.run();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*result);
}

}  // namespace brisvane::net
