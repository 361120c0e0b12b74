#include "ports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace brisvane::lab {

std::set<int> bound_ports(bool udp) {
  std::set<int> ports;
  std::ifstream in(udp ? "/proc/net/udp" : "/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    fields >> slot >> local >> remote >> state;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::string address = local.substr(0, colon);
    // 0A is LISTEN; an unconnected UDP socket shows as 07.
    const bool wanted = udp ? state == "07" : state == "0A";
    if (wanted && (address == "0100007F" || address == "00000000")) {
      ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
  }
  return ports;
}

PortHold::~PortHold() {
  release();
}

int PortHold::take(bool udp_too) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp < 0) {
      throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      const int saved = errno;
      ::close(tcp);
      throw std::system_error(saved, std::generic_category(), "bind");
    }
    const int port = ntohs(address.sin_port);
    if (!udp_too) {
      fds_.push_back(tcp);
      return port;
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      fds_.push_back(tcp);
      fds_.push_back(udp);
      return port;
    }
    if (udp >= 0) {
      ::close(udp);
    }
    // Keep the TCP socket until the end so the next try gets another port.
    fds_.push_back(tcp);
  }
  throw std::system_error(EADDRINUSE, std::generic_category(), "нет свободного порта TCP и UDP");
}

void PortHold::release() {
  for (const int fd : fds_) {
    ::close(fd);
  }
  fds_.clear();
}

}  // namespace brisvane::lab
