/*
 * Finds free loopback ports, holds them for a child process and tells when that child has really
 * bound them. PortHold::take picks a port and keeps sockets on it. While the child starts, the
 * caller compares a BoundSockets snapshot with the child's open descriptors through ports_state,
 * passing the hold's own inodes to be ignored, and releases the hold once the state is Ready.
 * Socket inodes are what joins the two views, since /proc/net lists them by port and
 * /proc/<pid>/fd by process. AddressClaim uses the same idea of a bound socket as a lock, but for
 * whole addresses.
 */
#include "ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <system_error>

namespace brisvane::lab {

namespace {

// A new socket of `type` bound to 127.0.0.1:port (0: the system picks), and
// its port; -1 when the port is taken.
std::pair<int, int> bound_socket(int type, int port, bool reuse_port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Failing to create a socket is a fault of the system and throws, while a port that cannot be
    // bound is an ordinary result that the caller answers by trying another.
    throw std::system_error(errno, std::generic_category(), "socket");
  }
  // The option has to be set before bind, and on Linux every socket sharing the port must have it.
  if (reuse_port) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  // getsockname has overwritten the address by now, so this is the real port even when 0 was asked
  // for.
  return {fd, ntohs(address.sin_port)};
}

// Below the system's range for port 0, and below the 8192 ports under it
// where the application's batch engines listen (engine::BATCH_PORT_SPAN),
// so that a world starting beside a scan never takes an engine's port.
std::pair<int, int> quiet_range() {
  // If the file cannot be opened, the values 32768 and 60999 stay in place.
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  int high = 60999;
  in >> low >> high;
  constexpr int BATCH_PORTS = 8192;
  // With low = 32768 the range is 32768 - 8192 - 16384 = 8192 up to 32768 - 8192 - 1 = 24575.
  return {std::max(1024, low - BATCH_PORTS - 16384), std::max(1024 + 1024, low - BATCH_PORTS) - 1};
}

// port -> inodes of the sockets on 127.0.0.1 or every address that listen
// (TCP, state 0A) or are bound without a peer (UDP, state 07).
std::multimap<int, unsigned long> bound_sockets(bool udp) {
  // A multimap, because sockets bound with SO_REUSEPORT give several rows for one port.
  std::multimap<int, unsigned long> sockets;
  std::ifstream in(udp ? "/proc/net/udp" : "/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // The inode is the tenth column; the ones before it are read only to get there.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || state != (udp ? "07" : "0A")) {
      continue;
    }
    const std::string address = local.substr(0, colon);
    if (address == "0100007F" || address == "00000000") {
      sockets.emplace(std::stoi(local.substr(colon + 1), nullptr, 16), inode);
    }
  }
  return sockets;
}

// Reads the links in the process's fd folder, where a socket shows as "socket:[12345]"; skipping 8
// characters leaves "12345]", and stoul stops at the bracket. If the folder cannot be opened the
// set is empty, and ports_state then sees none of the ports as the process's own.
std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) {
      inodes.insert(std::stoul(target.substr(8)));
    }
  }
  return inodes;
}

}  // namespace

PortHold::~PortHold() {
  release();
}

// Tries up to 512 ports. Each is first bound exclusively to prove it free, then either kept that
// way (Alone) or bound again with SO_REUSEPORT (ForChild). Every path that gives up on a port
// closes what it opened, so fds_ holds only sockets of ports that were returned.
int PortHold::take(bool udp_too, Holding holding) {
  static const std::pair<int, int> range = quiet_range();
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(range.first, std::max(range.first, range.second));
  const bool have_range = range.second - range.first > 1000;
  const bool for_child = holding == Holding::ForChild;
  for (int attempt = 0; attempt < 512; ++attempt) {
    // The system's own pick is the fallback when there is no quiet range.
    const int wanted = have_range && attempt < 500 ? pick(random) : 0;
    // A look without SO_REUSEPORT fails for every holder, v2ray's sockets
    // and other lab processes' holds included.
    const auto [tcp, port] = bound_socket(SOCK_STREAM, wanted, false);
    if (tcp < 0) {
      continue;
    }
    int udp = -1;
    if (udp_too) {
      // UDP must get the same number as TCP, so a port free for only one of them is dropped.
      udp = bound_socket(SOCK_DGRAM, port, false).first;
      if (udp < 0) {
        ::close(tcp);
        continue;
      }
    }
    if (!for_child) {
      fds_.push_back(tcp);
      if (udp >= 0) {
        fds_.push_back(udp);
      }
      return port;
    }
    // The same port again with SO_REUSEPORT, for the child to join.
    ::close(tcp);
    if (udp >= 0) {
      ::close(udp);
    }
    // The port is unheld for a moment between the close and this bind. If another process takes it
    // exclusively meanwhile, the bind fails and the loop moves on to a new port.
    const int shared_tcp = bound_socket(SOCK_STREAM, port, true).first;
    const int shared_udp = udp_too && shared_tcp >= 0 ? bound_socket(SOCK_DGRAM, port, true).first : -1;
    if (shared_tcp < 0 || (udp_too && shared_udp < 0)) {
      if (shared_tcp >= 0) {
        ::close(shared_tcp);
      }
      continue;
    }
    fds_.push_back(shared_tcp);
    if (shared_udp >= 0) {
      fds_.push_back(shared_udp);
    }
    return port;
  }
  throw std::system_error(EADDRINUSE, std::generic_category(), "нет свободного порта на 127.0.0.1");
}

// fstat on a socket gives the same inode number that /proc/net and the fd links show, so these can
// be compared directly.
std::set<unsigned long> PortHold::inodes() const {
  std::set<unsigned long> out;
  for (const int fd : fds_) {
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
      out.insert(info.st_ino);
    }
  }
  return out;
}

void PortHold::release() {
  for (const int fd : fds_) {
    ::close(fd);
  }
  fds_.clear();
}

BoundSockets BoundSockets::read() {
  return BoundSockets{bound_sockets(false), bound_sockets(true)};
}

// Shared is returned at once and outranks Waiting, while Ready is left only if every port passed.
// Empty port lists give Ready.
PortsState ports_state(const BoundSockets& sockets, pid_t pid, const std::vector<int>& tcp_ports,
                       const std::vector<int>& udp_ports, const std::set<unsigned long>& ignored) {
  const std::set<unsigned long> own = socket_inodes(pid);
  PortsState state = PortsState::Ready;
  for (const bool udp : {false, true}) {
    const std::multimap<int, unsigned long>& table = udp ? sockets.udp : sockets.tcp;
    for (const int port : udp ? udp_ports : tcp_ports) {
      const auto [first, last] = table.equal_range(port);
      bool ours = false;
      bool foreign = false;
      for (auto it = first; it != last; ++it) {
        if (own.contains(it->second)) {
          ours = true;
        } else if (!ignored.contains(it->second)) {
          foreign = true;
        }
      }
      if (ours && foreign) {
        return PortsState::Shared;
      }
      // A port held only by a stranger also counts as Waiting, because the process has not bound
      // it.
      if (!ours) {
        state = PortsState::Waiting;
      }
    }
  }
  return state;
}

AddressClaim::~AddressClaim() {
  release_all();
}

// Without SO_REUSEPORT a second bind to the same address and port fails, and that makes the socket
// a lock. False also covers text that is not an IPv4 address. The kernel drops the claim when the
// process ends, so nothing is left behind after a crash.
bool AddressClaim::claim(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(CLAIM_PORT));
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    return false;
  }
  fds_.push_back(fd);
  return true;
}

void AddressClaim::release_all() {
  for (const int fd : fds_) {
    ::close(fd);
  }
  // Clearing the list makes a second call, such as the destructor's, close nothing; otherwise it
  // could close descriptors reused since.
  fds_.clear();
}

}  // namespace brisvane::lab
