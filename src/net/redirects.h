#pragma once
// What follows a redirect answer: whether there is one, where it goes, and
// how the request changes on the way (as browsers do it).

#include "core/failure.h"
#include "net/http_client.h"
#include "net/url.h"

#include <optional>
#include <string>
#include <variant>

namespace brisvane::net {

[[nodiscard]] bool is_redirect(int status);

// The next hop of a request that got `status` with `location` from `from`
// after `redirects_done` redirects: no value when the answer is the final one
// (not a redirect, no Location, or the request keeps redirects), a Failure
// (RedirectError) when there are too many or the Location is unusable.
// Otherwise the URL, with `request` changed for it: 303, and 301/302 after a
// POST, become a GET without a body (HEAD stays HEAD); 307 and 308 repeat it
// as it was; credentials (Authorization, Cookie, Proxy-Authorization) are not
// carried to another origin (scheme, host or port).
using NextHop = std::variant<std::monostate, Url, Failure>;
[[nodiscard]] NextHop follow_redirect(Request& request, const Url& from, int status,
                                      const std::optional<std::string>& location, int redirects_done);

}  // namespace brisvane::net
