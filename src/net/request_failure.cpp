/*
 * Turns an error code, the phase it arose in and the request's scene into a Failure with a stable
 * kind and a printable message. An abort is looked at first, then the phase picks the branch, and
 * within a phase the error code is tested from the specific to the general. The error predicates
 * overlap, so the order of the tests decides which kind is reported.
 */
#include "net/request_failure.h"

#include "core/text.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include <openssl/err.h>

namespace brisvane::net {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// Beast keeps parser errors, early ends of stream and size limits in one category, so the ones
// that are not bad syntax are taken out by hand. header_limit is not taken out and counts as
// syntax here.
bool is_http_syntax(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_version).category() && !is_disconnect(ec) &&
         ec != http::error::body_limit && ec != http::error::need_buffer;
}

// The OS's or the library's words, safe to show.
std::string words_of(const error_code& ec) {
  return text::printable(ec.message());
}

std::string connect_failure_text(const error_code& ec) {
  if (ec == asio::error::connection_refused) {
    return "соединение отклонено";
  }
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable) {
    return "узел недоступен";
  }
  if (ec == asio::error::timed_out) {
    return "узел не отвечает";
  }
  if (ec == asio::error::connection_reset) {
    return "соединение сброшено";
  }
  return "не удалось соединиться (" + words_of(ec) + ")";
}

// Codes of the SSL category are packed OpenSSL errors, for which OpenSSL has a short reason text.
// It returns null for a code it has no text for, and then the general message is used.
std::string tls_reason(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) {
      return reason;
    }
  }
  return words_of(ec);
}

Failure make(std::string kind, const std::string& message) {
  return Failure{std::move(kind), text::printable(message)};
}

}  // namespace

// Gathers the forms a lost connection takes at each layer: socket errors, Beast's end of stream or
// half-read message, and a TLS stream cut without its closing notice.
bool is_disconnect(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::not_connected;
}

// Drops only a trailing ".0": "20.0" becomes "20", while "0.3" stays as it is.
std::string seconds_text(double seconds) {
  std::string shown = text::format_real(seconds);
  if (shown.ends_with(".0")) {
    shown.resize(shown.size() - 2);
  }
  return shown;
}

Failure request_failure(const RequestScene& scene, AbortReason aborted, Phase phase, const error_code& ec) {
  const std::string& host = scene.host;
  if (aborted == AbortReason::Timeout) {
    return make("TimeoutError", "время ожидания истекло (" + seconds_text(scene.timeout_s) + " с): " + host);
  }
  if (aborted == AbortReason::Closed) {
    return make("ConnectError", "HTTP-клиент закрыт: " + host);
  }
  // Empty without a proxy. The ProxyTunnel messages quote it without a check, so that phase
  // expects scene.proxy to be set.
  const std::string proxy = scene.proxy.value_or("");
  switch (phase) {
    case Phase::Wait:
      return make("ConnectError", "нет свободного соединения: " + host);
    case Phase::Resolve:
      if (scene.proxy) {
        return make("ProxyError", "не найден адрес прокси: " + scene.proxy_host.value_or(proxy));
      }
      return make("ConnectError", "не найден адрес узла: " + host);
    case Phase::Connect:
      if (scene.proxy) {
        return make("ProxyError", "прокси недоступен: " + proxy + " (" + connect_failure_text(ec) + ")");
      }
      return make("ConnectError", connect_failure_text(ec) + ": " + scene.host_port);
    case Phase::ProxyTunnel:
      if (is_http_syntax(ec)) {
        return make("ProxyError", "прокси ответил на CONNECT не по HTTP: " + proxy);
      }
      return make("ProxyError", "прокси оборвал соединение: " + proxy + " (CONNECT " + scene.host_port + ")");
    case Phase::Handshake:
      // A cut during the handshake is blamed on the tunnel when there is a proxy. On a direct
      // connection a reset is a ConnectError, but a plain close is a TlsError.
      if (is_disconnect(ec)) {
        if (scene.proxy) {
          return make("ProxyError", "туннель через прокси " + proxy + " оборвался во время TLS: " + host);
        }
        if (ec == asio::error::connection_reset) {
          return make("ConnectError", "соединение сброшено во время TLS: " + host);
        }
        return make("TlsError", "соединение закрыто во время TLS: " + host);
      }
      return make("TlsError", "ошибка TLS с " + host + ": " + tls_reason(ec));
    case Phase::Exchange:
      if (ec == http::error::body_limit) {
        return make("BodyTooLargeError", "ответ больше " + std::to_string(scene.max_body_bytes) + " байт: " + host);
      }
      // Must come before is_http_syntax, which also accepts header_limit and would hide the
      // message about long headers.
      if (ec == http::error::header_limit) {
        return make("ProtocolError", "слишком длинные заголовки ответа: " + host);
      }
      if (is_http_syntax(ec)) {
        return make("ProtocolError", "ответ не по протоколу HTTP от " + host + " (" + words_of(ec) + ")");
      }
      if (ec.category() == asio::error::get_ssl_category()) {
        return make("TlsError", "ошибка TLS с " + host + ": " + tls_reason(ec));
      }
      // Whatever is left on a proxied connection, a reset included, is put down to the proxy, so
      // the tests below see direct connections only.
      if (scene.proxy) {
        return make("ProxyError", "прокси " + proxy + " оборвал соединение с " + host);
      }
      // is_disconnect is true for a reset too, so the reset has to be tested first to get its own
      // wording.
      if (ec == asio::error::connection_reset) {
        return make("ConnectError", "соединение сброшено: " + host);
      }
      if (is_disconnect(ec)) {
        return make("ConnectError", "соединение закрыто до конца ответа: " + host);
      }
      return make("ConnectError", "ошибка соединения с " + host + " (" + words_of(ec) + ")");
  }
  // Reached only if phase holds none of the listed values, since each case above returns.
  return make("ConnectError", words_of(ec));
}

}  // namespace brisvane::net
