#pragma once
// A certificate authority made in memory when a test process first asks for
// it, so that no key is ever committed. It signs the certificates of the
// HTTPS test servers; its own certificate is written to a PEM file that a
// client trusts through net::make_tls_context(test_ca_bundle()).
//
// Thread safety: every function may be called from any thread; the
// authority and its certificates are made once and then only read.

#include <filesystem>
#include <string>

namespace brisvane::testing {

// Which certificate an HTTPS test server presents.
enum class Certificate {
  Trusted,    // for "localhost" and 127.0.0.1, signed by the test CA
  WrongName,  // for "elsewhere.invalid" only, signed by the test CA
  Untrusted,  // for "localhost" and 127.0.0.1, signed by a CA nobody trusts
};

// The test CA's certificate as a PEM file (removed when the process ends).
[[nodiscard]] const std::filesystem::path& test_ca_bundle();

// The server certificate (PEM) and its private key (PEM) of one kind.
struct ServerIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};
[[nodiscard]] const ServerIdentity& server_identity(Certificate kind);

// A fresh server certificate signed by the test CA for the names of a
// subjectAltName value ("DNS:nodes.lab.test,IP:127.0.0.1"), and its key.
[[nodiscard]] ServerIdentity issue_server_identity(const std::string& subject_alt_names);

}  // namespace brisvane::testing
