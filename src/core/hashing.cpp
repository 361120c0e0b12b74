/*
 * Turns bytes into SHA-1 or SHA-256 digests through OpenSSL, as hex text or raw bytes. One-shot
 * calls go through digest(), which reuses the calling thread's context and starts it afresh each
 * time. Data in pieces goes through Sha256, whose objects each own a context, so one-shot digests
 * may run between its updates. File hashing feeds such an object chunk by chunk.
 */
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
// keeps one context for the one-shot digests.
struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Any name other than "SHA1" selects SHA-256. The static keeps ownership, so callers must not free
// the result.
const EVP_MD* fetched(const char* name) {
  if (std::string_view(name) == "SHA1") {
    static const std::unique_ptr<EVP_MD, MdDeleter> SHA1{EVP_MD_fetch(nullptr, "SHA1", nullptr)};
    return SHA1.get();
  }
  static const std::unique_ptr<EVP_MD, MdDeleter> SHA256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  return SHA256.get();
}

EVP_MD_CTX* thread_context() {
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxDeleter> CONTEXT{EVP_MD_CTX_new()};
  return CONTEXT.get();
}

// Each byte gives two digits, high half first: 0x3C becomes "3c".
std::string hex_of(const unsigned char* bytes, std::size_t length) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(std::size_t{2} * length, '0');
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = HEX[bytes[i] >> 4];
    out[2 * i + 1] = HEX[bytes[i] & 0xF];
  }
  return out;
}

// `out` needs room for the whole digest, as no size is checked; the return value is the number of
// bytes written.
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
  return hex_of(bytes.data(), length);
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

// Kept out of the header so that its users need no OpenSSL; the destructor is defined below, where
// this type is complete.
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
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->context.get(), bytes.data(), &length);
  return hex_of(bytes.data(), length);
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  Sha256 hasher;
  std::vector<char> chunk(FILE_CHUNK_BYTES);
  // The last, short read fails but still delivers bytes, hence the gcount test: 1,048,577 bytes
  // arrive as 1,048,576, then 1, then 0, which ends the loop. An empty file yields the digest of
  // no data.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
  }
  // End of file also stops the loop; only a real read error sets bad(), and then the partial
  // digest is dropped.
  if (in.bad()) {
    return std::nullopt;
  }
  return hasher.hex_digest();
}

}  // namespace brisvane::hashing
