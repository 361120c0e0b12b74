#pragma once
// Loopback HTTP and HTTPS servers for tests, and the stand-in services built
// on them (search, listings, raw files, probe endpoints).
//
// A TestHttpServer listens on 127.0.0.1 on a port the system picks, from
// the moment it is constructed until it is destroyed, on a thread and an
// event loop of its own (or several, for load: ServerOptions::threads). It answers each request from its routes: a
// route maps a path (without the query; exact match) to a fixed Reply or to a Handler that builds one. Paths without a
// route get the fallback handler, 404 unless set. Replies can also misbehave on purpose (stall, trickle, never end,
// reset, send junk), which is what most client tests need.
//
//   testing::TestHttpServer server;                       // plain HTTP
//   server.route("/sub", testing::Reply::text("vless://..."));
//   server.route("/search/repositories", [](const testing::ReceivedRequest& r) {
//     return testing::Reply::json(items_for(r.query_param("q").value_or("")));
//   });
//   fetch(server.url("/sub"));                            // "http://127.0.0.1:PORT/sub"
//   EXPECT_EQ(server.requests("/sub"), 1);
//
//   testing::TestHttpServer tls({.transport = testing::Transport::Tls});
//   auto trust = net::make_tls_context(testing::test_ca_bundle());
//   // tls.url("/x") is "https://127.0.0.1:PORT/x"; tls.url_for("localhost", "/x") names the host.
//
// Threads: routes, the fallback and on_accept may be changed from any thread
// at any time; handlers run on the server's thread (one at a time unless
// there are several threads), so a handler that shares data with the test
// must guard it. The counters and
// the request log may be read from any thread. The destructor stops the
// server and closes every connection it still holds.

#include "support/test_ca.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string target;  // as sent: "/p?q", or "http://host:port/p?q" when it came through a proxy
  std::string path;    // the path alone, escapes kept
  std::string query;   // what follows "?", raw; empty when none
  Headers headers;
  std::string body;
  int connection = 0;       // which accepted connection carried it: 1, 2, ... in order of acceptance
  std::string server_name;  // the TLS client's SNI; empty for plain HTTP or when none was sent
  std::string peer;         // the client's address without its port ("127.0.0.5")

  // First header of that name, without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // A query parameter, percent-decoded ("+" read as a blank).
  [[nodiscard]] std::optional<std::string> query_param(std::string_view name) const;
};

// How the body of a normal answer is framed.
enum class Framing {
  ContentLength,  // Content-Length, connection kept when the client keeps it
  Chunked,        // Transfer-Encoding: chunked, in chunks of Reply::chunk_bytes
  UntilClose,     // no length: the body ends when the server closes the connection
};

// What the server does with a request.
enum class Behaviour {
  Answer,   // status, headers and body, framed as asked
  Stall,    // read the request and say nothing, keeping the connection open
  Trickle,  // the whole answer one byte per Reply::interval
  Endless,  // status and headers, then a body that never ends (framed as asked; not ContentLength)
  Reset,    // drop the connection with a TCP reset
  Close,    // close the connection without a byte
  Raw,      // send Reply::body as it is (junk, hand-made HTTP) and close
  RawKept,  // send Reply::body as it is and go on reading requests on the connection
};

struct Reply {
  int status = 200;
  Headers headers;  // sent as given; Content-Length and framing headers are added unless present
  std::string body;
  Framing framing = Framing::ContentLength;
  Behaviour behaviour = Behaviour::Answer;
  std::size_t chunk_bytes = 1000;          // Framing::Chunked
  std::chrono::milliseconds delay{0};      // wait before answering at all
  std::chrono::milliseconds interval{50};  // Behaviour::Trickle: between two bytes

  static Reply text(std::string body, std::string content_type = "text/plain; charset=utf-8", int status = 200);
  static Reply json(std::string body, int status = 200);
  static Reply status_only(int status);  // empty body
  static Reply redirect(std::string location, int status = 302);
  static Reply stall();
  static Reply trickle(std::string body, std::chrono::milliseconds interval = std::chrono::milliseconds(50));
  static Reply endless(Framing framing = Framing::UntilClose);
  static Reply reset();
  static Reply close();
  static Reply raw(std::string bytes);
  static Reply raw_kept(std::string bytes);
};

using Handler = std::function<Reply(const ReceivedRequest&)>;

enum class Transport { Plain, Tls };

// What the server does with each connection it accepts, before any request.
enum class OnAccept {
  Serve,   // read requests and answer them
  Silent,  // never read, never write (for TLS: no handshake either), keep it open
  Close,   // close at once
  Reset,   // reset at once
};

struct ServerOptions {
  Transport transport = Transport::Plain;
  Certificate certificate = Certificate::Trusted;  // Transport::Tls only
  int threads = 1;                                 // event-loop threads; connections are spread over them
};

class TestHttpServer {
 public:
  explicit TestHttpServer(ServerOptions options = {});
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:PORT" + path, or https for a TLS server.
  [[nodiscard]] std::string url(std::string_view path = "/") const;
  // The same with another host name in it ("localhost", which resolves here).
  [[nodiscard]] std::string url_for(std::string_view host, std::string_view path = "/") const;

  void route(std::string path, Reply reply);
  void route(std::string path, Handler handler);
  void fallback(Handler handler);
  void on_accept(OnAccept behaviour);

  [[nodiscard]] int requests() const;                           // all requests received
  [[nodiscard]] int requests(std::string_view path) const;      // those for one path
  [[nodiscard]] int connections() const;                        // connections accepted
  [[nodiscard]] int open_connections() const;                   // connections open now
  [[nodiscard]] int peak_connections() const;                   // most open at once
  [[nodiscard]] std::vector<ReceivedRequest> received() const;  // every request, in order
  // Waits (on a condition, not a sleep) until `count` requests have come in.
  bool wait_for_requests(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // The same for accepted connections.
  bool wait_for_connections(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brisvane::testing
