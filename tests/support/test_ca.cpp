/*
 * Builds a throwaway certificate authority with OpenSSL on first use and keeps it for the life of
 * the process. The public functions all go through authority(), whose static object creates the
 * CA, a second unrelated CA, one identity of each kind and the PEM bundle. Only the first CA's
 * certificate is written to the bundle, which is what makes the second one's server certificate
 * untrusted. After that the identities are only read, and issue_server_identity() signs further
 * ones under a mutex.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace brisvane::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// An exception thrown while Authority is being constructed leaves the static in authority()
// unmade, so the next call tries again from the start.
void require(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test CA: ") + what);
  }
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// The context supplies the certificates from which "hash" and "keyid" are computed, so the
// subject's public key must be set beforehand. X509_add_ext stores a copy, hence the free at the
// end.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by issuer (itself when
// issuer is null). `names` is a subjectAltName value, empty for a CA.
Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const std::string& names) {
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the DER integer needs no extra leading zero byte and the serial stays
  // within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("brisvane tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own signer, so its subject name has to be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Comes after the subject key identifier because a self-signed certificate takes its authority
  // key id from the one just added to itself.
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // An empty value selects the CA extensions, so a server certificate needs at least one name.
  if (names.empty()) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, names.c_str());
  }
  // Signed last, since the signature covers every field and extension set above. X509_sign returns
  // the signature's size, or 0 on failure.
  require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The data still belongs to the BIO and is not null-terminated, so it is copied by length before
  // the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so a server can load it without a
  // prompt.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

constexpr const char* LOCAL_NAMES = "DNS:localhost,IP:127.0.0.1";

ServerIdentity issue(X509* issuer, EVP_PKEY* issuer_key, const std::string& names) {
  Key key = new_key();
  Cert cert = make_certificate(key.get(), "test server", issuer, issuer_key, names);
  return ServerIdentity{to_pem(cert.get()), to_pem(key.get())};
}

struct Authority {
  Authority() : ca_key(new_key()), ca(make_certificate(ca_key.get(), "brisvane test CA", nullptr, nullptr, "")) {
    Key stranger_key = new_key();
    // Its server certificate carries the same names as the trusted one, so a client that checks
    // both can object only to the signer.
    Cert stranger = make_certificate(stranger_key.get(), "untrusted test CA", nullptr, nullptr, "");

    trusted = issue(ca.get(), ca_key.get(), LOCAL_NAMES);
    wrong_name = issue(ca.get(), ca_key.get(), "DNS:elsewhere.invalid");
    untrusted = issue(stranger.get(), stranger_key.get(), LOCAL_NAMES);

    std::random_device random;
    bundle = std::filesystem::temp_directory_path() /
             ("brisvane-test-ca-" + std::to_string(random()) + std::to_string(random()) + ".pem");
    std::ofstream out(bundle, std::ios::binary);
    out << to_pem(ca.get());
    // Flushed here so that the whole certificate is in the file before any caller learns its path.
    require(static_cast<bool>(out.flush()), "bundle file");
  }
  ~Authority() {
    std::error_code ignored;
    std::filesystem::remove(bundle, ignored);
  }

  // Must stay declared before ca, whose initialiser signs with this key.
  Key ca_key;
  Cert ca;
  std::mutex signing;  // guards ca_key for issue_server_identity
  std::filesystem::path bundle;
  ServerIdentity trusted;
  ServerIdentity wrong_name;
  ServerIdentity untrusted;
};

Authority& authority() {
  static Authority made;  // thread-safe initialisation, removed at exit
  return made;
}

}  // namespace

ServerIdentity issue_server_identity(const std::string& subject_alt_names) {
  Authority& made = authority();
  std::lock_guard lock(made.signing);
  return issue(made.ca.get(), made.ca_key.get(), subject_alt_names);
}

const std::filesystem::path& test_ca_bundle() {
  return authority().bundle;
}

const ServerIdentity& server_identity(Certificate kind) {
  const Authority& made = authority();
  switch (kind) {
    case Certificate::Trusted:
      return made.trusted;
    case Certificate::WrongName:
      return made.wrong_name;
    case Certificate::Untrusted:
      return made.untrusted;
  }
  // Reached only by a value outside the enumerators.
  return made.trusted;
}

}  // namespace brisvane::testing
