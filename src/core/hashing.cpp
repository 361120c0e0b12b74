#include "core/hashing.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace brisvane::hashing {

namespace {

// Fetching an algorithm is costly in OpenSSL 3 and node keys are hashed by
// the hundred thousand, so each algorithm is fetched once and each thread
// keeps one context per algorithm.
struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

const EVP_MD* fetched(const char* name) {
  if (std::string_view(name) == "SHA1") {
    static const std::unique_ptr<EVP_MD, MdDeleter> SHA1{EVP_MD_fetch(nullptr, "SHA1", nullptr)};
    return SHA1.get();
  }
  static const std::unique_ptr<EVP_MD, MdDeleter> SHA256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  return SHA256.get();
}

std::string digest_hex(const char* name, std::string_view data) {
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxDeleter> CONTEXT{EVP_MD_CTX_new()};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestInit_ex(CONTEXT.get(), fetched(name), nullptr);
  EVP_DigestUpdate(CONTEXT.get(), data.data(), data.size());
  EVP_DigestFinal_ex(CONTEXT.get(), digest.data(), &length);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(std::size_t{2} * length, '0');
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = HEX[digest[i] >> 4];
    out[2 * i + 1] = HEX[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string sha1_hex(std::string_view data) {
  return digest_hex("SHA1", data);
}
std::string sha256_hex(std::string_view data) {
  return digest_hex("SHA256", data);
}

}  // namespace brisvane::hashing
