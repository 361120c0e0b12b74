/*
 * Builds client TLS contexts and hands them out as shared pointers. Each starts from the same
 * hardened settings with peer verification on, and what differs is the roots: a bundle is loaded
 * into it, or none are. Contexts made for a bundle are cached by path under a mutex.
 */
#include "net/tls.h"

#include "core/errors.h"
#include "net/tls_context.h"
#include "core/paths.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <string>

namespace brisvane::net {

namespace {

// Takes the oldest error from the calling thread's OpenSSL queue and empties the rest, so nothing
// is left for a later call to misread.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "неизвестная ошибка";
  }
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// The store can hold revocation lists beside certificates, so only objects of the certificate type
// are counted. The object list still belongs to the store and must not be freed here.
std::size_t certificate_count(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  std::size_t count = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) {
      ++count;
    }
  }
  return count;
}

}  // namespace

namespace {
boost::asio::ssl::context client_context();
}  // namespace

std::shared_ptr<TlsContext> make_tls_context(const std::filesystem::path& bundle) {
  boost::asio::ssl::context context = client_context();
  SSL_CTX* native = context.native_handle();
  // Exactly the given roots: the system's default store is never loaded.
  const std::string file = paths::to_utf8(bundle);
  // Errors left by earlier OpenSSL calls on this thread would otherwise be reported as the reason
  // for this failure, because the oldest is read first.
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(native, file.c_str(), nullptr) != 1) {
    throw TlsError("не прочитать корневые сертификаты " + file + ": " + openssl_reason());
  }
  if (certificate_count(native) == 0) {
    throw TlsError("в файле нет корневых сертификатов: " + file);
  }
  return std::make_shared<TlsContext>(std::move(context));
}

namespace {

boost::asio::ssl::context client_context() {
  namespace ssl = boost::asio::ssl;
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  // TLS 1.2 is the oldest version any service of ours still needs.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Verification is on for every stream made from this context; a request
  // that turns it off does so on its own stream only.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // Refuses certificate names with a wildcard inside a label, such as "www*.example.com";
  // "*.example.com" still matches.
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(native), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return context;
}

}  // namespace

std::shared_ptr<TlsContext> trust_for(const std::filesystem::path& bundle) {
  if (bundle.empty()) {
    return nullptr;
  }
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<TlsContext>> loaded;
  // Held during the load as well, so threads asking for the same bundle at once wait for one load
  // instead of each doing their own.
  std::lock_guard lock(mutex);
  // Creates a null slot for a new path. If the load throws, the slot stays null and the next call
  // tries again.
  std::shared_ptr<TlsContext>& slot = loaded[bundle];
  if (!slot) {
    slot = make_tls_context(bundle);
  }
  return slot;
}

std::shared_ptr<TlsContext> untrusting_context() {
  static const std::shared_ptr<TlsContext> SHARED = std::make_shared<TlsContext>(client_context());
  return SHARED;
}

}  // namespace brisvane::net
