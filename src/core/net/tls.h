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

// The carried PEM bundle, installed beside the executables.
[[nodiscard]] std::filesystem::path carried_bundle_path();

// The process's shared context over the carried bundle, created on the first
// call. Throws TlsError when the bundle cannot be read.
[[nodiscard]] std::shared_ptr<TlsContext> ssl_context();

// A context that trusts exactly the roots in `bundle` (the tests and the lab
// carry their own CA). Throws TlsError.
[[nodiscard]] std::shared_ptr<TlsContext> make_tls_context(const std::filesystem::path& bundle);

}  // namespace brisvane::net
