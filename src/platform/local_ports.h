#pragma once
// The local ports the system hands out by itself: to a bind of port 0 and
// as the local ports of outgoing connections. A listener below them is one
// that only a program asking for its very number can ever meet.

#include <cstdint>

namespace brisvane::platform {

struct PortRange {
  std::uint16_t low = 0;   // first port
  std::uint16_t high = 0;  // last port, included
};

// Linux: /proc/sys/net/ipv4/ip_local_port_range (the kernel's default,
// 32768-60999, when it cannot be read). Windows: the default dynamic range
// of TCP, 49152-65535; a range moved with netsh is not read. Never throws.
[[nodiscard]] PortRange ephemeral_ports() noexcept;

}  // namespace brisvane::platform
