/*
 * Picks local ports by walking a range from a position kept in a counter file, testing each
 * candidate with a real bind. An exclusive lock on the file is held from reading the position
 * until the new one is written, so processes sharing it take turns.
 */
#include "port_turns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

namespace brisvane::lab {
namespace {

bool bindable(std::uint16_t port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is closed again at once, so the answer holds only for this moment; the port is not
  // reserved.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<std::uint16_t> take_ports(const std::filesystem::path& counter_file, PortRange range, std::size_t count,
                                      bool with_udp) {
  const unsigned span = range.high - range.low;
  int fd = ::open(counter_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  unsigned next = 0;
  if (fd >= 0) {
    ::flock(fd, LOCK_EX);
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    next = n > 0 ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0;
  } else {
    next = std::random_device{}();  // no shared counter: a random start at least
  }
  std::vector<std::uint16_t> ports;
  for (unsigned tried = 0; ports.size() < count && tried < span; ++tried) {
    // Wraps at the end of the range: with 20000 to 20100 and next at 99 this gives 20099, then
    // 20000. The loop stops after one full round.
    auto port = static_cast<std::uint16_t>(range.low + next++ % span);
    if (bindable(port, SOCK_STREAM) && (!with_udp || bindable(port, SOCK_DGRAM))) {
      ports.push_back(port);
    }
  }
  if (fd >= 0) {
    std::string text = std::to_string(next % span);
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) < 0) {
      // The next taker starts where this one did: worse spread, still correct.
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  return ports;
}

}  // namespace brisvane::lab
