/*
 * Runs a loopback HTTP or HTTPS server that answers each request through a handler looked up by
 * path, and can also stall, trickle, reset or send raw bytes. accept_loop spawns serve for a
 * connection; serve applies the accept mode, does any TLS handshake and passes the stream to
 * session. session reads a request, calls the handler, logs the request and gives the reply to
 * answer, whose result decides whether it reads another. Routes, fallback, accept mode and log
 * share one mutex, and a condition variable wakes the wait calls. The listening socket and TLS
 * context are ready before the loops start.
 */
#include "support/http_server.h"
#include "support/listener.h"
#include "support/open_count.h"

#include "support/loop_thread.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace brisvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as the first tuple element instead of being thrown.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A larger body fails the read, and session then ends the connection without a reply or a log
// entry.
constexpr std::size_t MAX_REQUEST_BODY_BYTES = 64u * 1024 * 1024;
constexpr std::size_t ENDLESS_PIECE_BYTES = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts matter: tolower is undefined for negative values, which a plain char may hold.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Decodes by the rules of form data, where "+" is a space: "a%2Fb+c" gives "a/b c". A "%" without
// two hex digits behind it stays as it is, so "100%" is unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The path of an origin-form or absolute-form target, and its query.
std::pair<std::string, std::string> split_target(std::string_view target) {
  if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    const std::size_t path = target.find_first_of("/?", scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  const std::size_t mark = target.find('?');
  std::string path(target.substr(0, mark));
  if (path.empty()) {
    path = "/";
  }
  return {path, mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1))};
}

std::string status_line(int status) {
  const std::string_view reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  // A status that Beast does not know gets an empty reason but keeps the space before it: 299
  // gives "HTTP/1.1 299 ".
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason == "<unknown-status>" ? "" : reason) + "\r\n";
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  // The first header of that name wins when it is repeated; the others can still be found in
  // headers.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ReceivedRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // Names are decoded before they are compared, and the first match wins.
    if (percent_decode(pair.substr(0, eq)) == name) {
      // In "a=1&b" the parameter b is present and gives an empty string; an absent one gives
      // nullopt.
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

Reply Reply::text(std::string body, std::string content_type, int status) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", std::move(content_type)}};
  reply.body = std::move(body);
  return reply;
}

Reply Reply::json(std::string body, int status) {
  return text(std::move(body), "application/json", status);
}

Reply Reply::status_only(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

Reply Reply::redirect(std::string location, int status) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

Reply Reply::stall() {
  Reply reply;
  reply.behaviour = Behaviour::Stall;
  return reply;
}

Reply Reply::trickle(std::string body, std::chrono::milliseconds interval) {
  Reply reply;
  reply.behaviour = Behaviour::Trickle;
  reply.body = std::move(body);
  reply.interval = interval;
  return reply;
}

Reply Reply::endless(Framing framing) {
  Reply reply;
  reply.behaviour = Behaviour::Endless;
  // A body without end has no length to announce, so a request for Content-Length framing becomes
  // one that runs until the close.
  reply.framing = framing == Framing::ContentLength ? Framing::UntilClose : framing;
  return reply;
}

Reply Reply::reset() {
  Reply reply;
  reply.behaviour = Behaviour::Reset;
  return reply;
}

Reply Reply::close() {
  Reply reply;
  reply.behaviour = Behaviour::Close;
  return reply;
}

Reply Reply::raw(std::string bytes) {
  Reply reply;
  reply.behaviour = Behaviour::Raw;
  // The body holds the whole response as sent, so the reply's status, headers and framing play no
  // part.
  reply.body = std::move(bytes);
  return reply;
}

Reply Reply::raw_kept(std::string bytes) {
  Reply reply = raw(std::move(bytes));
  // Sends the same bytes as raw, but leaves the connection open for another request.
  reply.behaviour = Behaviour::RawKept;
  return reply;
}

struct TestHttpServer::State {
  explicit State(ServerOptions options_in)
      : options(options_in), loop(options_in.threads), acceptor(std::in_place, loop.context()) {}

  // Returns a copy, so the handler runs without the lock. It may thus call the server's own
  // methods, and its route may be replaced while it runs. Paths must match exactly.
  Handler handler_for(const std::string& path) const {
    std::lock_guard lock(mutex);
    if (auto it = routes.find(path); it != routes.end()) {
      return it->second;
    }
    return fallback;
  }

  void record(ReceivedRequest request) {
    {
      std::lock_guard lock(mutex);
      log.push_back(std::move(request));
    }
    // Notified after the lock is released, so that a woken waiter does not run straight into it.
    changed.notify_all();
  }

  ServerOptions options;
  // Empty for plain HTTP, which is what serve tests to choose between the two.
  std::optional<ssl::context> tls;
  // Must stand before the acceptor, which is built on this loop's context.
  LoopThreads loop;
  std::optional<tcp::acceptor> acceptor;  // dropped before the loop is destroyed
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Handler, std::less<>> routes;
  Handler fallback = [](const ReceivedRequest&) { return Reply::text("not found", "text/plain", 404); };
  OnAccept accept_mode = OnAccept::Serve;
  std::vector<ReceivedRequest> log;

  std::atomic<int> accepted{0};
  std::atomic<int> open{0};
  std::atomic<int> peak{0};
};

namespace {

using State = TestHttpServer::State;

template <typename Stream>
void drop(Stream& stream, Behaviour how) {
  // Works on the TCP socket beneath any TLS layer, so a TLS peer sees the connection end without a
  // closing alert.
  auto& socket = beast::get_lowest_layer(stream);
  error_code ignored;
  if (how == Behaviour::Reset) {
    // Lingering with a zero timeout makes the close below send a reset instead of an orderly end.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  socket.close(ignored);
}

// Reads and throws away whatever comes until the peer goes or the server
// stops; the answer is always false (the connection is over).
//
// Every co_await in these coroutines initialises a declaration, and every
// branch that awaits declares something: GCC 12 lays out the coroutine frame
// wrongly for an awaiting if-branch or case without a declaration of its own.
template <typename Stream>
asio::awaitable<bool> hold(Stream& stream) {
  std::array<char, 4096> sink{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    (void)n;
    if (ec) {
      co_return false;
    }
  }
}

template <typename Stream>
asio::awaitable<bool> send(Stream& stream, std::string_view bytes) {
  // The bytes are not copied: whatever the view points at must live until the write is done.
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  (void)n;
  co_return !ec;
}

// Frames one piece with its length in hex: 26 bytes start with "1a". Empty data must not come
// here, since a zero length would end the body.
std::string chunk(std::string_view data) {
  char size[32];
  const int length = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<std::size_t>(length));
  out.append(data);
  out += "\r\n";
  return out;
}

std::string head_of(const Reply& reply, bool keep_alive) {
  std::string head = status_line(reply.status);
  for (const auto& [name, value] : reply.headers) {
    head += name + ": " + value + "\r\n";
  }
  // An endless reply must not announce a length, whatever its framing says.
  const bool endless = reply.behaviour == Behaviour::Endless;
  if (reply.framing == Framing::Chunked) {
    // A header the reply brings itself is kept and no second one is added. A test can therefore
    // announce a Content-Length that differs from the body.
    if (!has_header(reply.headers, "Transfer-Encoding")) {
      head += "Transfer-Encoding: chunked\r\n";
    }
  } else if (reply.framing == Framing::ContentLength && !endless && !has_header(reply.headers, "Content-Length")) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  if (!keep_alive && !has_header(reply.headers, "Connection")) {
    head += "Connection: close\r\n";
  }
  head += "\r\n";
  return head;
}

// Answers one request; true when the connection may carry another.
template <typename Stream>
asio::awaitable<bool> answer(Stream& stream, const Reply& reply, bool client_keeps) {
  switch (reply.behaviour) {
    case Behaviour::Stall: {
      const bool held = co_await hold(stream);
      co_return held;
    }
    case Behaviour::Reset:
    case Behaviour::Close:
      drop(stream, reply.behaviour);
      co_return false;
    case Behaviour::Raw: {
      const bool sent = co_await send(stream, reply.body);
      (void)sent;
      // The connection is dropped whether or not the bytes went out, which is why the result is
      // not used.
      drop(stream, Behaviour::Close);
      co_return false;
    }
    case Behaviour::RawKept: {
      const bool sent = co_await send(stream, reply.body);
      // The client's own wish to close is not considered here; session reads on as long as the
      // write succeeded.
      co_return sent;
    }
    case Behaviour::Trickle: {
      // The head trickles too, not just the body: 200 bytes in total at 10 ms take about two
      // seconds.
      const std::string whole = head_of(reply, false) + reply.body;
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (char byte : whole) {
        const bool sent = co_await send(stream, std::string_view(&byte, 1));
        if (!sent) {
          co_return false;
        }
        pause.expires_after(reply.interval);
        auto [waited] = co_await pause.async_wait(use_tuple);
        (void)waited;
      }
      drop(stream, Behaviour::Close);
      co_return false;
    }
    case Behaviour::Endless: {
      // The temporary head lives until the end of this full expression, and so through the whole
      // write.
      const bool started = co_await send(stream, head_of(reply, false));
      if (!started) {
        co_return false;
      }
      const std::string piece(ENDLESS_PIECE_BYTES, 'x');
      // Built once and sent again and again, since each piece is the same.
      const std::string framed = reply.framing == Framing::Chunked ? chunk(piece) : piece;
      for (;;) {
        const bool sent = co_await send(stream, framed);
        // A failed write, such as after the client has gone, is the way out of this loop.
        if (!sent) {
          co_return false;
        }
      }
    }
    case Behaviour::Answer:
      break;
  }
  // Without a length or chunks, the close itself marks the end of the body, so the connection
  // cannot be kept.
  const bool keep = client_keeps && reply.framing != Framing::UntilClose;
  std::string wire = head_of(reply, keep);
  if (reply.framing == Framing::Chunked) {
    // At least 1, or a chunk size of 0 would keep the loop from moving on. A body of 10 bytes with
    // a step of 4 goes out as 4, 4 and 2.
    const std::size_t step = std::max<std::size_t>(reply.chunk_bytes, 1);
    for (std::size_t at = 0; at < reply.body.size(); at += step) {
      wire += chunk(std::string_view(reply.body).substr(at, step));
    }
    // The zero-length chunk ends the body; for an empty body it is the only one.
    wire += "0\r\n\r\n";
  } else {
    wire += reply.body;
  }
  const bool sent = co_await send(stream, wire);
  if (!sent) {
    co_return false;
  }
  if (!keep) {
    drop(stream, Behaviour::Close);
  }
  co_return keep;
}

// Serves requests until the connection ends; always true.
template <typename Stream>
asio::awaitable<bool> session(State& state, Stream& stream, int connection, std::string server_name, std::string peer) {
  // Outlives the parsers: bytes of a following request that were read along with this one wait
  // here for the next round.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each round needs a fresh one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(MAX_REQUEST_BODY_BYTES);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)n;
    // An ordinary close by the client ends up here as well as malformed or oversized requests, and
    // none of them is logged.
    if (ec) {
      co_return true;
    }
    const auto& message = parser.get();
    ReceivedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    std::tie(request.path, request.query) = split_target(request.target);
    for (const auto& field : message) {
      // Fields are copied one by one, so repeated headers stay separate.
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    request.connection = connection;
    request.server_name = server_name;
    request.peer = peer;
    const bool client_keeps = message.keep_alive();

    Reply reply;
    // An exception from a handler becomes a 500 that carries its message, so the test sees the
    // cause and the session goes on.
    try {
      reply = state.handler_for(request.path)(request);
    } catch (const std::exception& e) {
      reply = Reply::text(std::string("handler failed: ") + e.what(), "text/plain", 500);
    }
    // Comes after the handler, which still needed the request, and before the delay and the
    // answer. A client that holds its reply can thus rely on the request being counted.
    state.record(std::move(request));
    if (reply.delay.count() > 0) {
      // A timer rather than a sleep, so other connections on the same thread go on meanwhile.
      asio::steady_timer pause(co_await asio::this_coro::executor, reply.delay);
      auto [waited] = co_await pause.async_wait(use_tuple);
      (void)waited;
    }
    const bool again = co_await answer(stream, reply, client_keeps);
    if (!again) {
      co_return true;
    }
  }
}

asio::awaitable<void> serve(State& state, tcp::socket socket, int connection) {
  // Lives as long as this frame, whichever way the connection ends.
  const OpenCount<State> counted(state);
  // Read once per connection, so a later on_accept leaves connections already in service alone.
  OnAccept mode;
  {
    std::lock_guard lock(state.mutex);
    mode = state.accept_mode;
  }
  switch (mode) {
    case OnAccept::Silent: {
      // No TLS handshake takes place either, so an HTTPS client gets stuck there.
      const bool held = co_await hold(socket);
      (void)held;
      co_return;
    }
    case OnAccept::Close:
      drop(socket, Behaviour::Close);
      co_return;
    case OnAccept::Reset:
      drop(socket, Behaviour::Reset);
      co_return;
    case OnAccept::Serve:
      break;
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // The peer may have left already; the address is then recorded as empty.
  const tcp::endpoint remote = socket.remote_endpoint(ignored);
  std::string peer = ignored ? std::string() : remote.address().to_string();
  if (!state.tls) {
    const bool served = co_await session(state, socket, connection, std::string(), std::move(peer));
    (void)served;
    co_return;
  }
  // The stream takes over the socket, so from here on the connection is reached through the
  // stream.
  ssl::stream<tcp::socket> stream(std::move(socket), *state.tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  // A client that rejects the certificate ends here: it counts as a connection but leaves no
  // request in the log.
  if (ec) {
    co_return;
  }
  // Null when the client named no server in its handshake, which is recorded as an empty name.
  const char* server_name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  const bool served =
      co_await session(state, stream, connection, server_name != nullptr ? server_name : "", std::move(peer));
  (void)served;
}

asio::awaitable<void> accept_loop(State& state) {
  for (;;) {
    // The socket is tied to the context next() picks, and with more than one thread the
    // connections are spread this way.
    auto [ec, socket] = co_await state.acceptor->async_accept(state.loop.next(), use_tuple);
    if (ec) {
      // The acceptor's closing is the sign to finish; other errors must not end accepting.
      if (!state.acceptor->is_open()) {
        co_return;
      }
      continue;  // e.g. out of descriptors for a moment
    }
    // Connections are numbered from 1, and requests with the same number arrived over the same
    // connection.
    const int connection = ++state.accepted;
    {
      // Taken so that a waiter cannot miss the notification between its test and its wait.
      std::lock_guard lock(state.mutex);
    }
    state.changed.notify_all();
    // Taken before the socket is moved, because the order of evaluation among call arguments is
    // not fixed.
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(state, std::move(socket), connection), asio::detached);
  }
}

}  // namespace

TestHttpServer::TestHttpServer(ServerOptions options) : state_(std::make_shared<State>(options)) {
  State& state = *state_;
  // Done before the loops start, so the context needs no lock.
  if (options.transport == Transport::Tls) {
    const ServerIdentity& identity = server_identity(options.certificate);
    state.tls.emplace(ssl::context::tls_server);
    state.tls->use_certificate_chain(asio::buffer(identity.certificate_pem));
    state.tls->use_private_key(asio::buffer(identity.private_key_pem), ssl::context::pem);
  }
  // The port is known before the constructor returns, and clients may connect from then on.
  state.port = listen_on_loopback(*state.acceptor);
  asio::co_spawn(state.loop.context(), accept_loop(state), asio::detached);
  state.loop.start();
}

TestHttpServer::~TestHttpServer() {
  State& state = *state_;
  // The loops must be halted first, so that no coroutine is running while the acceptor is
  // destroyed.
  state.loop.halt();
  state.acceptor.reset();
  state.loop.destroy();  // drops every coroutine still waiting, and its socket
}

std::uint16_t TestHttpServer::port() const {
  return state_->port;
}

std::string TestHttpServer::url(std::string_view path) const {
  return url_for("127.0.0.1", path);
}

// Takes any host name while the port stays this server's, so the caller must see that the name
// leads to the loopback address.
std::string TestHttpServer::url_for(std::string_view host, std::string_view path) const {
  const char* scheme = state_->options.transport == Transport::Tls ? "https://" : "http://";
  return scheme + std::string(host) + ":" + std::to_string(state_->port) + std::string(path);
}

void TestHttpServer::route(std::string path, Reply reply) {
  // The handler hands out a copy of the stored reply, so it can serve any number of requests.
  route(std::move(path), [reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

void TestHttpServer::route(std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier handler for the same path. session looks the handler up anew for each
  // request, so the change also reaches connections already open.
  state_->routes[std::move(path)] = std::move(handler);
}

void TestHttpServer::fallback(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(handler);
}

void TestHttpServer::on_accept(OnAccept behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->accept_mode = behaviour;
}

int TestHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->log.size());
}

int TestHttpServer::requests(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  // Compares the path without its query, so "/a?x=1" and "/a?x=2" both count for "/a".
  return static_cast<int>(
      std::count_if(state_->log.begin(), state_->log.end(), [&](const ReceivedRequest& r) { return r.path == path; }));
}

int TestHttpServer::connections() const {
  return state_->accepted.load();
}
int TestHttpServer::open_connections() const {
  return state_->open.load();
}
int TestHttpServer::peak_connections() const {
  return state_->peak.load();
}

std::vector<ReceivedRequest> TestHttpServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

bool TestHttpServer::wait_for_requests(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Counts from the server's start, not from this call: it returns at once if enough requests are
  // logged already, and false if the limit passes first.
  return state_->changed.wait_for(lock, limit, [&] { return static_cast<int>(state_->log.size()) >= count; });
}

bool TestHttpServer::wait_for_connections(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The counter is atomic and raised without the mutex; accept_loop takes the mutex before
  // notifying so that this wait still sees the change.
  return state_->changed.wait_for(lock, limit, [&] { return state_->accepted.load() >= count; });
}

}  // namespace brisvane::testing
