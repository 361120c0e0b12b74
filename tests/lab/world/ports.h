#pragma once
// Loopback ports for the lab's Linux-only tools: free ones, and which ones
// something listens on.

#include <set>
#include <vector>

namespace brisvane::lab {

// Ports on 127.0.0.1 (or every address) where a TCP socket listens or a UDP
// socket is bound, from /proc/net/tcp and /proc/net/udp.
[[nodiscard]] std::set<int> bound_ports(bool udp);

// Free loopback ports, held by bound sockets until release() (or the
// destructor), so that a batch of them is distinct. With `udp_too` the UDP
// port of the same number is free as well.
class PortHold {
 public:
  PortHold() = default;
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

  int take(bool udp_too);  // throws std::system_error
  void release();

 private:
  std::vector<int> fds_;
};

}  // namespace brisvane::lab
