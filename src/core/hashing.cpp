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

EVP_MD_CTX* thread_context() {
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxDeleter> context{EVP_MD_CTX_new()};
  return context.get();
}

unsigned int digest(const char* name, std::string_view data, unsigned char* out) {
  EVP_MD_CTX* context = thread_context();
  unsigned int length = 0;
  EVP_DigestInit_ex(context, fetched(name), nullptr);
  EVP_DigestUpdate(context, data.data(), data.size());
  EVP_DigestFinal_ex(context, out, &length);
  return length;
}

std::string digest_hex(const char* name, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  const unsigned int length = digest(name, data, bytes.data());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(length) * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = HEX[bytes[i] >> 4];
    out[2 * i + 1] = HEX[bytes[i] & 0xF];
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

Sha1Digest sha1(std::string_view data) {
  Sha1Digest out{};
  digest("SHA1", data, out.data());
  return out;
}

}  // namespace brisvane::hashing
