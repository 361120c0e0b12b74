#pragma once
// TLS trust: every outgoing HTTPS request verifies certificates and host
// names against exactly the carried bundle of public roots, never the system
// store. The context is created once and then only read, so all clients may
// share it from any thread.

#include <filesystem>
#include <memory>

namespace brisvane::net {

// Opaque holder of one client TLS context (OpenSSL through Asio).
class TlsContext;

// A new context that trusts exactly the roots in `bundle`. Throws TlsError
// when the file cannot be read or holds no certificate.
[[nodiscard]] std::shared_ptr<TlsContext> make_tls_context(const std::filesystem::path& bundle);

// The process's one context for `bundle` (an Environment's ca_bundle),
// loaded on the first call for that file and shared afterwards: loading a
// bundle of a hundred roots costs milliseconds. A failed load is not
// remembered, so a bundle put in place later is picked up. An empty path
// gives null, which a client reads as trusting nothing. Throws TlsError.
[[nodiscard]] std::shared_ptr<TlsContext> trust_for(const std::filesystem::path& bundle);

// A context that trusts nothing: for requests that verify nothing (a client
// made without trust), whose verified requests all fail.
[[nodiscard]] std::shared_ptr<TlsContext> untrusting_context();

}  // namespace brisvane::net
