/*
 * Decides how a request goes on after an answer and edits it in place for the next hop. The checks
 * run and the new address is resolved before anything is changed, so a final answer or a Failure
 * leaves the request untouched. The caller counts the redirects and passes the number in.
 */
#include "net/redirects.h"

#include "core/errors.h"
#include "core/text.h"

namespace brisvane::net {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

NextHop follow_redirect(Request& request, const Url& from, int status, const std::optional<std::string>& location,
                        int redirects_done) {
  if (request.redirects != Redirects::Follow || !is_redirect(status) || !location) {
    return std::monostate{};
  }
  // With max_redirects at 5, the fifth redirect arrives with redirects_done at 4 and is followed;
  // the sixth arrives with 5 and fails.
  if (redirects_done >= request.max_redirects) {
    return Failure{"RedirectError",
                   "слишком много перенаправлений (" + std::to_string(request.max_redirects) + "): " + from.host};
  }
  Url next;
  try {
    next = resolve_url(from, *location);
  } catch (const InvalidUrlError& e) {
    return Failure{"RedirectError", text::printable("неверный адрес перенаправления с " + from.host + ": " + e.what())};
  }
  // A PUT answered with 301 keeps its method and body, while 303 turns it into a GET. Content-Type
  // goes with the body it described.
  if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
    if (request.method != "HEAD") {
      request.method = "GET";
    }
    request.body.clear();
    std::erase_if(request.headers, [](const auto& h) { return text::iequals_ascii(h.first, "Content-Type"); });
  }
  // Nor to another origin of the same host: a move from https to http would
  // send them in the clear, another port may be another service.
  if (next.host != from.host || next.scheme != from.scheme || next.port != from.port) {
    std::erase_if(request.headers, [](const auto& h) {
      return text::iequals_ascii(h.first, "Authorization") || text::iequals_ascii(h.first, "Cookie") ||
             text::iequals_ascii(h.first, "Proxy-Authorization");
    });
  }
  return next;
}

}  // namespace brisvane::net
