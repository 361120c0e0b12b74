#include "platform/local_ports.h"

namespace brisvane::platform {

PortRange ephemeral_ports() noexcept {
  // The dynamic range of every Windows since Vista, as installed.
  return PortRange{49152, 65535};
}

}  // namespace brisvane::platform
