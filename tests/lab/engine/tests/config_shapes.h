#pragma once
// Configurations of the shapes the application's builder writes (batch,
// proxy, TUN, blocking, second hop), for the stand-in's tests and benchmark.

#include "lab_support.h"

#include <string>
#include <vector>

namespace brisvane::lab::testing {

// Node outbounds as the share-link reader makes them: every protocol and
// transport it writes, TLS with and without REALITY and uTLS.
[[nodiscard]] std::vector<Json> parsed_node_outbounds();

[[nodiscard]] Json tagged(Json outbound, std::size_t i);
[[nodiscard]] Json batch_config(const std::vector<Json>& nodes, const std::vector<std::uint16_t>& ports);
[[nodiscard]] Json proxy_config(const std::vector<Json>& nodes, std::uint16_t port, const std::string& health_url,
                                const std::string& log_file = {});
[[nodiscard]] Json tun_config(const std::vector<Json>& nodes, std::uint16_t port, const std::string& health_url,
                              const std::string& log_file = {});
[[nodiscard]] Json blocking_config(std::uint16_t port, bool tun, const std::string& log_file = {});
[[nodiscard]] Json with_second_hop(Json config);

}  // namespace brisvane::lab::testing
