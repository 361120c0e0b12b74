#pragma once
// A client-side v2ray for lab tests, standing where an engine stands: for
// each node outbound (in the engine's form, as the link reader makes it) an
// HTTP proxy port and a SOCKS5 port with UDP, both leading through that node
// alone. TLS nodes are verified against the given CA with the node's server
// name, unless the outbound says insecure. v2ray carries vmess, vless,
// trojan and shadowsocks over TCP or WebSocket; other outbounds get ports
// that lead nowhere (a blackhole).
//
// Also the two small clients the checks need beyond HTTP: a STUN Binding
// Request relayed through a SOCKS5 UDP association, and a CONNECT tunnel
// held open until the far side goes.
//
// Threads: make and destroy a client on one thread, which must live as long
// as it; the ports may be used from any thread.

#include "child_process.h"
#include "core/json.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::lab {

// v2ray's outbound for an engine outbound, or none for what v2ray does not carry.
[[nodiscard]] std::optional<Json> v2ray_outbound(const Json& outbound, const std::filesystem::path& ca_file);

struct ClientPorts {
  int http = 0;
  int socks = 0;
};

class V2rayClient {
 public:
  // Starts v2ray and waits until every port listens. Throws std::runtime_error.
  V2rayClient(const std::vector<Json>& outbounds, const std::filesystem::path& ca_file);
  ~V2rayClient();
  V2rayClient(const V2rayClient&) = delete;
  V2rayClient& operator=(const V2rayClient&) = delete;

  [[nodiscard]] ClientPorts ports(std::size_t i) const { return ports_.at(i); }
  // "http://127.0.0.1:{http port}" of outbound i.
  [[nodiscard]] std::string proxy(std::size_t i) const;

 private:
  bool start(const std::vector<Json>& outbounds, const std::filesystem::path& ca_file, std::string& failure);

  std::vector<ClientPorts> ports_;
  std::unique_ptr<ChildProcess> process_;
};

// Sends one STUN Binding Request to host:port (IPv4 literal) through the
// SOCKS5 server on 127.0.0.1:socks_port and returns the mapped address
// ("a.b.c.d:port") of the first answer; none on any failure or after `limit`.
[[nodiscard]] std::optional<std::string> stun_through_socks(int socks_port, const std::string& host, int port,
                                                            std::chrono::milliseconds limit);

// A CONNECT tunnel through the HTTP proxy on 127.0.0.1:proxy_port to
// 127.0.0.1:target_port that has carried one GET of `path` (status 2xx),
// held open afterwards.
class HeldTunnel {
 public:
  // Throws std::runtime_error when the tunnel or its first request fails.
  HeldTunnel(int proxy_port, int target_port, const std::string& path, std::chrono::milliseconds limit);
  ~HeldTunnel();
  HeldTunnel(const HeldTunnel&) = delete;
  HeldTunnel& operator=(const HeldTunnel&) = delete;
  // Waits up to `limit` for the far side to end the tunnel; true when it has.
  bool wait_closed(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

}  // namespace brisvane::lab
