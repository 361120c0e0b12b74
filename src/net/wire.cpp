/*
 * Builds the request text an HTTP/1.1 client sends: request_head() for an ordinary request,
 * connect_head() for a proxy tunnel. Headers are laid down in layers, the client's, then the
 * request's, then defaults for what neither names. Neither builder validates its input, so
 * is_token() and check_headers() have to be applied before it.
 */
#include "net/wire.h"

#include "core/errors.h"
#include "core/text.h"

namespace brisvane::net {

namespace {

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The framing of the body is ours to state, whoever else names it.
bool is_framing(std::string_view name) {
  return text::iequals_ascii(name, "Content-Length") || text::iequals_ascii(name, "Transfer-Encoding");
}

}  // namespace

bool is_token(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Controls and the blank fall under the first bound, DEL and non-ASCII bytes under the second:
    // "X-Id" passes, "X Id" and "X:Id" do not.
    if (byte <= 0x20 || byte >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) {
      throw ValueError("недопустимое имя заголовка: «" + text::printable(name) + "»");
    }
    // The explicit length 3 keeps the NUL in the set; without it the literal would end before the
    // NUL.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw ValueError("недопустимое значение заголовка " + name);
    }
  }
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& entry : headers) {
    if (text::iequals_ascii(entry.first, name)) {
      return true;
    }
  }
  return false;
}

std::string request_head(const Request& request, const Url& url, const Headers& client_headers, HeadOptions options) {
  std::string out;
  out.reserve(256 + request.body.size());
  out += request.method;
  out += ' ';
  out += options.absolute_form ? url.text() : url.target;
  out += " HTTP/1.1\r\n";
  // A Host from either list suppresses this line and is written later, in its own layer.
  if (!has_header(request.headers, "Host") && !has_header(client_headers, "Host")) {
    append_header(out, "Host", url.authority());
  }
  for (const auto& [name, value] : client_headers) {
    // Only a name that the request also has is dropped; repeats within one list are all sent.
    if (!has_header(request.headers, name) && !is_framing(name)) {
      append_header(out, name, value);
    }
  }
  bool accept = false;
  bool accept_encoding = false;
  for (const auto& [name, value] : request.headers) {
    if (is_framing(name)) {
      continue;
    }
    accept = accept || text::iequals_ascii(name, "Accept");
    accept_encoding = accept_encoding || text::iequals_ascii(name, "Accept-Encoding");
    append_header(out, name, value);
  }
  accept = accept || has_header(client_headers, "Accept");
  accept_encoding = accept_encoding || has_header(client_headers, "Accept-Encoding");
  if (!accept) {
    append_header(out, "Accept", "*/*");
  }
  if (!accept_encoding) {
    append_header(out, "Accept-Encoding", "identity");  // the body is read as sent: no decompression here
  }
  // An empty POST still states "Content-Length: 0", while an empty GET states no length. The
  // method is compared case-sensitively.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    append_header(out, "Content-Length", std::to_string(request.body.size()));
  }
  if (options.close_after) {
    append_header(out, "Connection", "close");
  }
  out += "\r\n";
  out += request.body;
  return out;
}

std::string connect_head(std::string_view host_port) {
  std::string out = "CONNECT ";
  out += host_port;
  out += " HTTP/1.1\r\nHost: ";
  out += host_port;
  out += "\r\n\r\n";
  return out;
}

}  // namespace brisvane::net
