#pragma once
// The running stand-in. The main thread's event loop owns the listeners,
// v2ray and the urltest probes; v2ray is always started from that thread,
// which lives as long as the process (its PR_SET_PDEATHSIG follows the
// thread). Each accepted connection lives on one of a few worker loops, one
// thread each, so that a session needs no lock; what sessions share with the
// main loop (the v2ray state, group choices, the log) is guarded where it is
// kept.
//
// Coroutine shapes: every co_await initialises a declaration of its own and
// stands alone in it (Debian's GCC 12 miscompiles other shapes).

#include "child_process.h"
#include "config_values.h"
#include "engine_log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::lab {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Executor = asio::any_io_executor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Where a connection or datagram goes, as the client named it.
struct Destination {
  std::string host;  // a name or an address literal
  std::uint16_t port = 0;
  std::optional<IpAddress> ip;  // when host is an address literal

  static Destination of(std::string host, std::uint16_t port);
  [[nodiscard]] std::string text() const;
};

enum class Network { Tcp, Udp };

class UrlTestGroup;

// What an outbound (or endpoint) tag does at run time.
struct Way {
  enum class Kind { Node, Direct, Block, UrlTest, Selector, Dead };
  Kind kind = Kind::Dead;
  std::string tag;
  std::string type;
  std::atomic<std::uint16_t> v2ray_port{0};  // Node: its socks inbound in v2ray (new after a restart)
  bool tcp = true;
  bool udp = true;
  std::string dead_reason;                // Dead: why it carries nothing
  std::vector<std::string> members;       // groups
  std::string selected;                   // Selector: its default
  std::unique_ptr<UrlTestGroup> urltest;  // UrlTest
  [[nodiscard]] std::string name() const { return "outbound/" + type + "[" + tag + "]"; }
};

struct Dialed {
  std::optional<tcp::socket> socket;
  std::string error;
};

// One side of a UDP association out of the stand-in. Answers come back in
// the SOCKS5 UDP form (header with the answering address, then the data).
class UdpUpstream {
 public:
  virtual ~UdpUpstream() = default;
  // `datagram` is the client's whole SOCKS5 UDP datagram, `payload` its data part.
  virtual void send(const Destination& destination, std::span<const std::uint8_t> datagram,
                    std::span<const std::uint8_t> payload) = 0;
  virtual void close() = 0;
  std::function<void(std::vector<std::uint8_t>)> on_answer;
};

struct OpenedUdp {
  std::shared_ptr<UdpUpstream> upstream;
  std::string error;
};

class Engine {
 public:
  Engine(asio::io_context& io, const Json& options, EngineLog& log);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens every mixed inbound and starts v2ray when a node needs it; the
  // first listen error is the engine's start error.
  [[nodiscard]] std::optional<std::string> start();
  void stop();

  // The outbound tag a connection takes, or nullopt when a rule refuses it.
  // Any thread: the rules do not change once read.
  [[nodiscard]] std::optional<std::string> route(const std::string& inbound, const Destination& destination,
                                                 Network network) const;
  // Follows groups down to the outbound that carries traffic now. Any thread.
  [[nodiscard]] const Way* resolve(const std::string& tag);

  // Both run on the caller's executor.
  [[nodiscard]] asio::awaitable<Dialed> connect(const Way& way, Destination destination);
  [[nodiscard]] asio::awaitable<OpenedUdp> open_udp(const Way& way);

  // The main loop (listeners, v2ray, probes).
  [[nodiscard]] asio::io_context& io() { return io_; }
  [[nodiscard]] EngineLog& log() { return log_; }
  [[nodiscard]] std::uint64_t next_connection_id() { return ++connections_; }

 private:
  struct Rule;
  struct Inbound {
    std::string tag;
    std::string listen;
    std::uint16_t port = 0;
  };

  struct Worker {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };

  void add_outbound(const Json& outbound, std::size_t index);
  [[nodiscard]] std::optional<std::string> rule_decision(const Rule& rule, const std::string& inbound,
                                                         const Destination& destination, Network network,
                                                         bool& matched) const;
  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::string tag);
  [[nodiscard]] asio::io_context& next_worker();
  void start_v2ray();
  asio::awaitable<void> watch_v2ray(std::shared_ptr<asio::posix::stream_descriptor> output);
  asio::awaitable<bool> wait_for_v2ray();
  void wake_v2ray_waiters();
  void remove_private_folder();
  void sweep_private_folders();

  asio::io_context& io_;
  EngineLog& log_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_worker_ = 0;
  std::map<std::string, std::unique_ptr<Way>> ways_;
  std::string default_tag_;
  std::vector<std::unique_ptr<Rule>> rules_;
  std::vector<Inbound> inbounds_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;

  // v2ray: its configuration lives in a private folder until it has read it.
  Json v2ray_outbounds_ = Json::object();  // tag -> v2ray outbound
  std::optional<std::string> v2ray_program_;
  std::optional<Child> v2ray_;
  std::filesystem::path private_folder_;
  enum class V2rayState { NotNeeded, Starting, Ready, Failed };
  std::atomic<V2rayState> v2ray_state_{V2rayState::NotNeeded};
  int v2ray_starts_ = 0;
  std::mutex waiters_mutex_;
  std::vector<std::shared_ptr<asio::steady_timer>> v2ray_waiters_;  // on the waiters' own loops
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> connections_{0};
};

// The "urltest" group: probes its members with an HTTP HEAD of its URL and
// keeps the fastest within the tolerance.
class UrlTestGroup {
 public:
  UrlTestGroup(Engine& engine, std::string tag, std::vector<std::string> members, std::string url,
               std::chrono::nanoseconds interval, std::chrono::milliseconds tolerance,
               std::chrono::nanoseconds idle_timeout);
  // The member to use now. The first use starts the probing. Any thread.
  [[nodiscard]] std::string select();

 private:
  asio::awaitable<void> loop();
  asio::awaitable<void> probe_member(std::string member, std::shared_ptr<asio::steady_timer> round,
                                     std::shared_ptr<std::size_t> remaining);
  asio::awaitable<std::optional<std::chrono::milliseconds>> probe(std::string member);
  void choose();

  Engine& engine_;
  std::string tag_;
  std::vector<std::string> members_;
  std::string url_;
  std::chrono::nanoseconds interval_;
  std::chrono::milliseconds tolerance_;
  std::chrono::nanoseconds idle_timeout_;
  std::map<std::string, std::chrono::milliseconds> delays_;  // main loop only: members whose last probe answered
  std::mutex mutex_;                                         // guards the three below
  std::optional<std::string> selected_;
  bool probing_ = false;
  std::chrono::steady_clock::time_point last_used_;
};

// A mixed inbound's connection: SOCKS4/4a, SOCKS5 (CONNECT, UDP ASSOCIATE)
// or an HTTP proxy request, told apart by the first byte.
asio::awaitable<void> serve_mixed(Engine& engine, tcp::socket socket, std::string inbound_tag);

// Copies both ways until both sides are done; `pending` goes to `b` first.
void relay(tcp::socket a, tcp::socket b, std::string pending);

// Runs `on_expiry` (closing a socket, cancelling a lookup) when the time
// runs out, unless destroyed first.
class Deadline {
 public:
  Deadline(const Executor& executor, std::chrono::steady_clock::duration limit, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  [[nodiscard]] bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  asio::steady_timer timer_;
};

}  // namespace brisvane::lab
