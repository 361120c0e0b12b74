#pragma once
// WireGuard keys: an X25519 pair, each half in standard padded base64.

#include <optional>
#include <string>

namespace brisvane::lab {

struct WireGuardKeyPair {
  std::string private_key;
  std::string public_key;
};

[[nodiscard]] std::optional<WireGuardKeyPair> generate_wireguard_keypair();

}  // namespace brisvane::lab
