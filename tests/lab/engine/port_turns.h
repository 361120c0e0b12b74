#pragma once
// Local ports handed out in turn. Processes that start side by side (batch
// engines of one scan, tests run in parallel) and take ports the usual way
// (bind port 0, close, pass the number on) meet on the same numbers, because
// the system gives a freed port to the next one who asks. Here every process
// that uses the same counter file walks one range in turn instead, and each
// port handed out was free for TCP (and UDP when asked) at that moment.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace brisvane::lab {

struct PortRange {
  std::uint16_t low;   // first port
  std::uint16_t high;  // one past the last
};

// `count` ports; fewer only when the range has no more free ones.
[[nodiscard]] std::vector<std::uint16_t> take_ports(const std::filesystem::path& counter_file, PortRange range,
                                                    std::size_t count, bool with_udp);

}  // namespace brisvane::lab
