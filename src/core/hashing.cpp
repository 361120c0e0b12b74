#include "core/hashing.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <vector>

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

std::string final_hex(EVP_MD_CTX* context) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest.data(), &length);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(std::size_t{2} * length, '0');
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = HEX[digest[i] >> 4];
    out[2 * i + 1] = HEX[digest[i] & 0xF];
  }
  return out;
}

std::string digest_hex(const char* name, std::string_view data) {
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxDeleter> CONTEXT{EVP_MD_CTX_new()};
  EVP_DigestInit_ex(CONTEXT.get(), fetched(name), nullptr);
  EVP_DigestUpdate(CONTEXT.get(), data.data(), data.size());
  return final_hex(CONTEXT.get());
}

}  // namespace

std::string sha1_hex(std::string_view data) {
  return digest_hex("SHA1", data);
}
std::string sha256_hex(std::string_view data) {
  return digest_hex("SHA256", data);
}

struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  EVP_DigestInit_ex(context_->context.get(), fetched("SHA256"), nullptr);
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(context_->context.get(), data.data(), data.size());
}

std::string Sha256::hex_digest() {
  return final_hex(context_->context.get());
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  Sha256 hasher;
  std::vector<char> chunk(FILE_CHUNK_BYTES);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) {
    return std::nullopt;
  }
  return hasher.hex_digest();
}

}  // namespace brisvane::hashing
