/*
 * Reads the kernel's ephemeral port range from /proc, or gives a fixed range when that fails.
 */
#include "platform/local_ports.h"

#include <cstdio>

namespace brisvane::platform {

PortRange ephemeral_ports() noexcept {
  constexpr PortRange KERNEL_DEFAULT{32768, 60999};
  std::FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
  if (file == nullptr) {
    return KERNEL_DEFAULT;
  }
  unsigned low = 0;
  unsigned high = 0;
  const int read = std::fscanf(file, "%u %u", &low, &high);
  std::fclose(file);
  // The upper bound keeps the casts below from wrapping: 70000 would become 4464.
  if (read != 2 || low == 0 || low > high || high > 65535) {
    return KERNEL_DEFAULT;
  }
  return PortRange{static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
}

}  // namespace brisvane::platform
