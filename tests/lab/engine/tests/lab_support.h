#pragma once
// Fixtures of the stand-in's tests and benchmark (Linux only, as the lab is):
// child processes, a certificate authority made at run time, v2ray server
// peers on loopback, a loopback HTTP origin and UDP responder, a delaying TCP
// forwarder, and blocking proxy clients with time limits.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::lab::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The stand-in and the v2ray it needs.
[[nodiscard]] std::filesystem::path engine_program();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Distinct free TCP ports of 127.0.0.1, all held until the last is found.
[[nodiscard]] std::vector<std::uint16_t> free_ports(std::size_t count);
[[nodiscard]] bool port_accepts(std::uint16_t port);

// Waits for a condition, polling, up to a deadline; true when it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s);

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};
// Runs a program to its end (killed after `limit`), capturing both outputs.
[[nodiscard]] ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 10s,
                                        const std::vector<std::string>& extra_env = {});

// A process that runs until the owner kills it (SIGKILL on destruction).
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
          const std::filesystem::path& output = "/dev/null");
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }
  void kill_hard();  // SIGKILL and reap
  // The exit status once it has ended on its own within `limit`.
  [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Children of a process by /proc, with their command names.
struct ProcessEntry {
  pid_t pid;
  std::string name;
};
[[nodiscard]] std::vector<ProcessEntry> children_of(pid_t parent);
[[nodiscard]] bool process_alive(pid_t pid);  // running, not a zombie

// A CA and a server certificate for "localhost" and 127.0.0.1, made now.
class TestCa {
 public:
  explicit TestCa(const std::filesystem::path& folder);
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }
  [[nodiscard]] const std::filesystem::path& cert_file() const { return cert_file_; }
  [[nodiscard]] const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path ca_file_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
};

// A node kind of the matrix: protocol, transport and TLS.
struct NodeKind {
  std::string protocol;  // vmess, vless, trojan, shadowsocks
  bool ws = false;
  bool tls = false;
  [[nodiscard]] std::string name() const;
};

// One v2ray server process with one inbound per node kind, each leaving
// through freedom. `outbound(i)` is the engine outbound (no tag) for kind i.
class V2rayServers {
 public:
  V2rayServers(const TempDir& dir, std::vector<NodeKind> kinds, const TestCa* ca);
  ~V2rayServers();
  [[nodiscard]] Json outbound(std::size_t i) const;
  [[nodiscard]] std::uint16_t port(std::size_t i) const { return ports_[i]; }

 private:
  std::vector<NodeKind> kinds_;
  std::vector<std::uint16_t> ports_;
  std::unique_ptr<Spawned> process_;
};

// A loopback HTTP origin: "/generate_204" answers 204, "/big" 200 with
// big_body(), anything else 200 "hello from origin"; HEAD gets the head only.
// Every request is kept.
class Origin {
 public:
  explicit Origin(int threads = 1);
  ~Origin();
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path) const;
  [[nodiscard]] std::size_t requests() const { return requests_.load(); }
  [[nodiscard]] std::vector<std::string> heads() const;  // the request heads as received

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> requests_{0};
};

// What the origin answers for "/big": 1 MiB in a pattern that shows loss and reordering.
[[nodiscard]] const std::string& big_body();

// Answers every datagram with "echo:" and the datagram, so that a 20-byte
// STUN request comes back as 25 bytes.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::size_t received() const { return received_.load(); }

 private:
  std::atomic<std::size_t> received_{0};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// A TCP forwarder to 127.0.0.1:target that holds every piece coming back
// for `delay` (a slow path to a node).
class SlowForwarder {
 public:
  SlowForwarder(std::uint16_t target, std::chrono::milliseconds delay);
  ~SlowForwarder();
  [[nodiscard]] std::uint16_t port() const { return port_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// --- Clients through a mixed port -------------------------------------------

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
};
[[nodiscard]] HttpAnswer http_via_proxy(std::uint16_t proxy_port, const std::string& url);
[[nodiscard]] HttpAnswer http_direct(std::uint16_t origin_port, const std::string& path);
[[nodiscard]] HttpAnswer connect_via_proxy(std::uint16_t proxy_port, std::uint16_t origin_port,
                                           const std::string& path);
[[nodiscard]] HttpAnswer socks5_via_proxy(std::uint16_t proxy_port, std::uint16_t origin_port, const std::string& path);
// A SOCKS5 UDP association: one datagram to 127.0.0.1:target; the answer's
// data (without the SOCKS5 header) if one comes within `limit`, or nullopt.
[[nodiscard]] std::optional<std::string> socks5_udp_via_proxy(std::uint16_t proxy_port, std::uint16_t target,
                                                              const std::string& payload,
                                                              std::chrono::milliseconds limit = 10s);

// A mixed inbound entry.
[[nodiscard]] Json mixed_inbound(const std::string& tag, std::uint16_t port);

// The stand-in running a configuration, its output in the folder, trusting
// the test CA when one is given (SSL_CERT_FILE, as the lab sets it).
// `prefix` goes before the program (setpriv's words, to run it as another user).
class EngineRun {
 public:
  EngineRun(const TempDir& dir, const Json& config, const TestCa* ca = nullptr,
            const std::vector<std::string>& extra_env = {}, const std::vector<std::string>& prefix = {});
  [[nodiscard]] pid_t pid() const { return process_->pid(); }
  // True when every port accepts within the limit.
  [[nodiscard]] bool wait_ports(const std::vector<std::uint16_t>& ports, std::chrono::milliseconds limit = 10s) const;
  void kill_hard() { process_->kill_hard(); }
  [[nodiscard]] std::string output() const;

 private:
  std::filesystem::path output_;
  std::unique_ptr<Spawned> process_;
};

[[nodiscard]] std::string read_file(const std::filesystem::path& path);

}  // namespace brisvane::lab::testing
