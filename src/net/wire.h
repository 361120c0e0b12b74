#pragma once
// The bytes of a request as they go on the wire, and the checks that keep a
// caller's method and headers from changing what is sent (a CR or LF in a
// header value would smuggle a header or a second request).

#include "net/http_client.h"
#include "net/url.h"

#include <string>
#include <string_view>

namespace brisvane::net {

// An HTTP token: a method or header name.
[[nodiscard]] bool is_token(std::string_view text);
// Throws ValueError for a header name that is not a token or a value with CR,
// LF or NUL.
void check_headers(const Headers& headers);
// Whether `headers` has one of that name (ASCII case-insensitive).
[[nodiscard]] bool has_header(const Headers& headers, std::string_view name);

struct HeadOptions {
  bool absolute_form = false;  // the full URL as target: a plain request through a proxy
  bool close_after = false;    // "Connection: close"
};

// The request line, the headers (the request's over the client's of the same
// name; Host, Accept "*/*" and Accept-Encoding "identity" unless given;
// Content-Length always ours) and the body.
[[nodiscard]] std::string request_head(const Request& request, const Url& url, const Headers& client_headers,
                                       HeadOptions options);

// The CONNECT request for a tunnel to `host_port`.
[[nodiscard]] std::string connect_head(std::string_view host_port);

}  // namespace brisvane::net
