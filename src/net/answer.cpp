#include "net/answer.h"

#include "core/text.h"
#include "net/request_failure.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>

namespace brisvane::net {

namespace http = boost::beast::http;

HeadKind classify_head(unsigned status, int interim_seen) {
  if (status < 100) {
    return HeadKind::Malformed;
  }
  // 101 counts as final although it is below 200: after it the connection changes protocol, so no
  // further HTTP head would follow.
  if (status >= 200 || status == 101) {
    return HeadKind::Final;
  }
  // `interim_seen` does not include this head, so with a limit of 8 the eighth interim head (7
  // seen) passes and the ninth (8 seen) is refused.
  return interim_seen >= MAX_INTERIM_ANSWERS ? HeadKind::TooManyInterim : HeadKind::Interim;
}

Failure head_failure(HeadKind kind, std::string_view host, unsigned status) {
  if (kind == HeadKind::TooManyInterim) {
    return Failure{"ProtocolError", "слишком много промежуточных ответов: " + text::printable(host)};
  }
  return Failure{"ProtocolError", "ответ не по протоколу HTTP от " + text::printable(host) + " (код ответа " +
                                      std::to_string(status) + ")"};
}

std::string reason_text(std::string_view sent, unsigned status) {
  // Beast's parser hands an empty reason over as the standard phrase, and as
  // "<unknown-status>" for a status without one: that is no phrase at all.
  if (sent.empty() || sent == http::obsolete_reason(http::status::unknown)) {
    const http::status known = http::int_to_status(status);
    // A 404 without a phrase becomes "Not Found"; a number Beast has no name for gives an empty
    // string.
    return known == http::status::unknown ? std::string() : std::string(http::obsolete_reason(known));
  }
  return text::printable(sent);
}

Outcome<Response> parse_answer(std::string_view bytes, std::string_view url, std::size_t max_body_bytes) {
  RequestScene scene;
  scene.host = std::string(url);
  scene.host_port = scene.host;
  scene.max_body_bytes = max_body_bytes;
  const auto failure = [&](const boost::system::error_code& ec) {
    return request_failure(scene, AbortReason::None, Phase::Exchange, ec);
  };
  std::optional<http::response_parser<http::string_body>> parser;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->header_limit(MAX_HEADER_BYTES);
    parser->body_limit(max_body_bytes);
    parser->eager(false);
    while (!parser->is_header_done()) {
      if (bytes.empty()) {
        return failure(http::error::partial_message);
      }
      boost::system::error_code ec;
      const std::size_t used = parser->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec && ec != http::error::need_more) {
        return failure(ec);
      }
      if (ec == http::error::need_more && used == 0 && !parser->is_header_done()) {
        return failure(http::error::partial_message);
      }
      bytes.remove_prefix(used);
    }
    const unsigned status = parser->get().result_int();
    const HeadKind kind = classify_head(status, interim);
    if (kind == HeadKind::TooManyInterim || kind == HeadKind::Malformed) {
      return head_failure(kind, scene.host, status);
    }
    if (kind == HeadKind::Final) {
      break;
    }
  }
  parser->eager(true);
  while (!parser->is_done()) {
    boost::system::error_code ec;
    std::size_t used = 0;
    if (!bytes.empty()) {
      used = parser->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (ec && ec != http::error::need_more) {
        return failure(ec);
      }
    }
    if (used == 0) {
      // Nothing more can be read: the peer closed here. An answer without a
      // length ends now (a parser reading to the end takes an empty buffer
      // without a word, so this must not wait for need_more); any other is
      // cut short.
      parser->put_eof(ec);
      if (ec) {
        return failure(ec);
      }
      break;
    }
  }
  Response response;
  const auto& message = parser->get();
  response.status = static_cast<int>(message.result_int());
  response.reason = reason_text(message.reason(), message.result_int());
  response.url = std::string(url);
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = message.body();
  response.body_bytes = response.body.size();
  return response;
}

}  // namespace brisvane::net
