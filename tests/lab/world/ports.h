#pragma once
// Loopback ports for the lab's Linux-only tools.
//
// v2ray binds its listeners with SO_REUSEPORT, so a second v2ray given the
// same port shares it silently and connections and datagrams are spread
// over both. Ports for a child v2ray are therefore picked at random below
// the system's ephemeral range (where nothing that binds port 0 or connects
// out lands), held by SO_REUSEPORT sockets of our own while the child binds
// them beside ours (every other process's look at the port sees it taken),
// and released only once ports_state() shows the child alone on them.

#include <sys/types.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace brisvane::lab {

enum class Holding {
  Alone,     // nobody else can bind the port while it is held
  ForChild,  // a child that binds with SO_REUSEPORT can bind it beside us
};

// Free loopback ports, held until release() or the destructor, so that a
// batch of them is distinct and stays ours.
class PortHold {
 public:
  PortHold() = default;
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

  // A port free for TCP (and with `udp_too` for UDP of the same number).
  // Throws std::system_error when none is found.
  int take(bool udp_too, Holding holding = Holding::ForChild);
  // The inodes of the holding sockets, which ports_state() leaves out.
  [[nodiscard]] std::set<unsigned long> inodes() const;
  void release();

 private:
  std::vector<int> fds_;
};

enum class PortsState {
  Waiting,  // some port is not bound by the process yet
  Ready,    // every port is bound by the process, and by nothing else
  Shared,   // some port is bound by the process and by another socket too
};
// The sockets on 127.0.0.1 or every address that listen (TCP) or are bound
// without a peer (UDP), by port, as /proc/net shows them at one moment.
struct BoundSockets {
  std::multimap<int, unsigned long> tcp;  // port -> socket inode
  std::multimap<int, unsigned long> udp;
  [[nodiscard]] static BoundSockets read();
};
// The state of `tcp_ports` (listening) and `udp_ports` (bound) in `sockets`
// against the process's open descriptors, which are read now, after
// `sockets`: a socket the process made between the two looks is then still
// its own, not a stranger's. Sockets in `ignored` (our own holding ones) do
// not count.
[[nodiscard]] PortsState ports_state(const BoundSockets& sockets, pid_t pid, const std::vector<int>& tcp_ports,
                                     const std::vector<int>& udp_ports, const std::set<unsigned long>& ignored = {});

// Claims loopback addresses among the processes of the machine: each claim
// is a TCP socket bound (never listening) to address:CLAIM_PORT, held until
// the destructor.
inline constexpr int CLAIM_PORT = 29999;
class AddressClaim {
 public:
  AddressClaim() = default;
  ~AddressClaim();
  AddressClaim(const AddressClaim&) = delete;
  AddressClaim& operator=(const AddressClaim&) = delete;

  // False when another process holds it.
  bool claim(const std::string& address);
  void release_all();

 private:
  std::vector<int> fds_;
};

}  // namespace brisvane::lab
