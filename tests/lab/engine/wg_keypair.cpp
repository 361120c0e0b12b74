/*
 * Generates a fresh X25519 pair with OpenSSL and returns both halves base64-encoded, or nullopt as
 * soon as an OpenSSL call fails.
 */
#include "wg_keypair.h"

#include "config_values.h"

#include <openssl/evp.h>

#include <memory>

namespace brisvane::lab {

std::optional<WireGuardKeyPair> generate_wireguard_keypair() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) {
    return std::nullopt;
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return std::nullopt;
  }
  // OpenSSL allocated the key, so it is owned from here and freed on every later return.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
  std::string private_bytes(32, '\0');
  std::string public_bytes(32, '\0');
  // Each length goes in as the buffer's capacity and comes back as the bytes written, hence the
  // check for exactly 32.
  std::size_t private_length = private_bytes.size();
  std::size_t public_length = public_bytes.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(private_bytes.data()),
                                   &private_length) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_bytes.data()), &public_length) !=
          1 ||
      private_length != 32 || public_length != 32) {
    return std::nullopt;
  }
  // WireGuard stores the private scalar clamped; X25519 clamps it anyway, so
  // the public half is the same.
  private_bytes[0] = static_cast<char>(static_cast<unsigned char>(private_bytes[0]) & 248);
  // Clears the top bit and sets the next: 0xFF becomes 0x7F, 0x00 becomes 0x40.
  private_bytes[31] = static_cast<char>((static_cast<unsigned char>(private_bytes[31]) & 127) | 64);
  return WireGuardKeyPair{base64_encode(private_bytes), base64_encode(public_bytes)};
}

}  // namespace brisvane::lab
