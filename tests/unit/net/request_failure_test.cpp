// What a failed request is called: every phase and error the client can meet,
// directly and through a proxy, with the kind names that reports group by.

#include "net/request_failure.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

enum class Through { Direct, Proxy };

RequestScene scene(Through through) {
  RequestScene scene;
  scene.host = "example.org";
  scene.host_port = "example.org:443";
  if (through == Through::Proxy) {
    scene.proxy = "127.0.0.1:8080";
    scene.proxy_host = "127.0.0.1";
  }
  scene.timeout_s = 20;
  scene.max_body_bytes = 1000;
  return scene;
}

// An error of the TLS layer, as OpenSSL reports it to Asio. Its words come
// from OpenSSL's tables, which the client's TLS context loads.
error_code tls_error(int reason) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

std::string words(const error_code& ec) {
  return ec.message();
}

TEST(RequestFailure, EveryPhaseAndErrorHasItsKindAndMessage) {
  const error_code refused = asio::error::connection_refused;
  const error_code reset = asio::error::connection_reset;
  const error_code eof = asio::error::eof;
  const error_code other = asio::error::access_denied;
  const error_code wrong_version = tls_error(SSL_R_WRONG_VERSION_NUMBER);
  const error_code nameless = tls_error(4000);  // a reason OpenSSL has no words for
  struct Row {
    AbortReason aborted;
    Phase phase;
    error_code error;
    Through through;
    std::string kind;
    std::string message;
  };
  const std::vector<Row> rows{
      // An abort wins over what the interrupted operation reported.
      {AbortReason::Timeout, Phase::Exchange, asio::error::operation_aborted, Through::Direct, "TimeoutError",
       "время ожидания истекло (20 с): example.org"},
      {AbortReason::Timeout, Phase::Connect, refused, Through::Proxy, "TimeoutError",
       "время ожидания истекло (20 с): example.org"},
      {AbortReason::Closed, Phase::Wait, asio::error::operation_aborted, Through::Direct, "ConnectError",
       "HTTP-клиент закрыт: example.org"},
      {AbortReason::Closed, Phase::Handshake, eof, Through::Proxy, "ConnectError", "HTTP-клиент закрыт: example.org"},

      {AbortReason::None, Phase::Wait, asio::error::operation_aborted, Through::Direct, "ConnectError",
       "нет свободного соединения: example.org"},

      {AbortReason::None, Phase::Resolve, asio::error::host_not_found, Through::Direct, "ConnectError",
       "не найден адрес узла: example.org"},
      {AbortReason::None, Phase::Resolve, asio::error::host_not_found, Through::Proxy, "ProxyError",
       "не найден адрес прокси: 127.0.0.1"},

      {AbortReason::None, Phase::Connect, refused, Through::Direct, "ConnectError",
       "соединение отклонено: example.org:443"},
      {AbortReason::None, Phase::Connect, asio::error::network_unreachable, Through::Direct, "ConnectError",
       "узел недоступен: example.org:443"},
      {AbortReason::None, Phase::Connect, asio::error::host_unreachable, Through::Direct, "ConnectError",
       "узел недоступен: example.org:443"},
      {AbortReason::None, Phase::Connect, asio::error::timed_out, Through::Direct, "ConnectError",
       "узел не отвечает: example.org:443"},
      {AbortReason::None, Phase::Connect, reset, Through::Direct, "ConnectError",
       "соединение сброшено: example.org:443"},
      {AbortReason::None, Phase::Connect, other, Through::Direct, "ConnectError",
       "не удалось соединиться (" + words(other) + "): example.org:443"},
      {AbortReason::None, Phase::Connect, refused, Through::Proxy, "ProxyError",
       "прокси недоступен: 127.0.0.1:8080 (соединение отклонено)"},
      {AbortReason::None, Phase::Connect, other, Through::Proxy, "ProxyError",
       "прокси недоступен: 127.0.0.1:8080 (не удалось соединиться (" + words(other) + "))"},

      {AbortReason::None, Phase::ProxyTunnel, http::error::bad_version, Through::Proxy, "ProxyError",
       "прокси ответил на CONNECT не по HTTP: 127.0.0.1:8080"},
      {AbortReason::None, Phase::ProxyTunnel, http::error::header_limit, Through::Proxy, "ProxyError",
       "прокси ответил на CONNECT не по HTTP: 127.0.0.1:8080"},
      {AbortReason::None, Phase::ProxyTunnel, eof, Through::Proxy, "ProxyError",
       "прокси оборвал соединение: 127.0.0.1:8080 (CONNECT example.org:443)"},
      {AbortReason::None, Phase::ProxyTunnel, http::error::end_of_stream, Through::Proxy, "ProxyError",
       "прокси оборвал соединение: 127.0.0.1:8080 (CONNECT example.org:443)"},

      {AbortReason::None, Phase::Handshake, eof, Through::Proxy, "ProxyError",
       "туннель через прокси 127.0.0.1:8080 оборвался во время TLS: example.org"},
      {AbortReason::None, Phase::Handshake, reset, Through::Direct, "ConnectError",
       "соединение сброшено во время TLS: example.org"},
      {AbortReason::None, Phase::Handshake, eof, Through::Direct, "TlsError",
       "соединение закрыто во время TLS: example.org"},
      {AbortReason::None, Phase::Handshake, asio::ssl::error::stream_truncated, Through::Direct, "TlsError",
       "соединение закрыто во время TLS: example.org"},
      {AbortReason::None, Phase::Handshake, wrong_version, Through::Direct, "TlsError",
       "ошибка TLS с example.org: wrong version number"},
      {AbortReason::None, Phase::Handshake, wrong_version, Through::Proxy, "TlsError",
       "ошибка TLS с example.org: wrong version number"},
      {AbortReason::None, Phase::Handshake, nameless, Through::Direct, "TlsError",
       "ошибка TLS с example.org: " + words(nameless)},
      {AbortReason::None, Phase::Handshake, asio::error::timed_out, Through::Direct, "TlsError",
       "ошибка TLS с example.org: " + words(asio::error::timed_out)},

      {AbortReason::None, Phase::Exchange, http::error::body_limit, Through::Direct, "BodyTooLargeError",
       "ответ больше 1000 байт: example.org"},
      {AbortReason::None, Phase::Exchange, http::error::body_limit, Through::Proxy, "BodyTooLargeError",
       "ответ больше 1000 байт: example.org"},
      {AbortReason::None, Phase::Exchange, http::error::header_limit, Through::Direct, "ProtocolError",
       "слишком длинные заголовки ответа: example.org"},
      {AbortReason::None, Phase::Exchange, http::error::bad_version, Through::Proxy, "ProtocolError",
       "ответ не по протоколу HTTP от example.org (" + words(http::error::bad_version) + ")"},
      {AbortReason::None, Phase::Exchange, wrong_version, Through::Direct, "TlsError",
       "ошибка TLS с example.org: wrong version number"},
      {AbortReason::None, Phase::Exchange, eof, Through::Proxy, "ProxyError",
       "прокси 127.0.0.1:8080 оборвал соединение с example.org"},
      {AbortReason::None, Phase::Exchange, reset, Through::Proxy, "ProxyError",
       "прокси 127.0.0.1:8080 оборвал соединение с example.org"},
      {AbortReason::None, Phase::Exchange, reset, Through::Direct, "ConnectError", "соединение сброшено: example.org"},
      {AbortReason::None, Phase::Exchange, eof, Through::Direct, "ConnectError",
       "соединение закрыто до конца ответа: example.org"},
      {AbortReason::None, Phase::Exchange, http::error::partial_message, Through::Direct, "ConnectError",
       "соединение закрыто до конца ответа: example.org"},
      {AbortReason::None, Phase::Exchange, asio::error::broken_pipe, Through::Direct, "ConnectError",
       "соединение закрыто до конца ответа: example.org"},
      {AbortReason::None, Phase::Exchange, asio::error::timed_out, Through::Direct, "ConnectError",
       "ошибка соединения с example.org (" + words(asio::error::timed_out) + ")"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": phase " + std::to_string(static_cast<int>(row.phase)) + ", " +
                 row.error.message() + (row.through == Through::Proxy ? ", through a proxy" : ", direct"));
    const Failure failure = request_failure(scene(row.through), row.aborted, row.phase, row.error);
    EXPECT_EQ(failure.kind, row.kind);
    EXPECT_EQ(failure.message, row.message);
  }
}

TEST(RequestFailure, OutsideTextInMessagesIsEscaped) {
  RequestScene hostile = scene(Through::Direct);
  hostile.host = "evil\x1b[2J\r\nnext";
  EXPECT_EQ(request_failure(hostile, AbortReason::None, Phase::Exchange, asio::error::eof).message,
            "соединение закрыто до конца ответа: evil\\x1b[2J\\r\\nnext");
}

TEST(RequestFailure, DisconnectsAreTheWaysAPeerGoesAway) {
  for (const error_code& ec :
       {error_code(asio::error::eof), error_code(http::error::end_of_stream), error_code(http::error::partial_message),
        error_code(asio::error::connection_reset), error_code(asio::error::broken_pipe),
        error_code(asio::error::connection_aborted), error_code(asio::ssl::error::stream_truncated),
        error_code(asio::error::not_connected)}) {
    EXPECT_TRUE(is_disconnect(ec)) << ec.message();
  }
  for (const error_code& ec : {error_code(), error_code(asio::error::timed_out), error_code(http::error::bad_version),
                               error_code(asio::error::operation_aborted), tls_error(SSL_R_WRONG_VERSION_NUMBER)}) {
    EXPECT_FALSE(is_disconnect(ec)) << ec.message();
  }
}

TEST(RequestFailure, SecondsAreShownWithoutATrailingZero) {
  EXPECT_EQ(seconds_text(20), "20");
  EXPECT_EQ(seconds_text(0.3), "0.3");
  EXPECT_EQ(seconds_text(1.5), "1.5");
  EXPECT_EQ(seconds_text(86400), "86400");
}

}  // namespace
}  // namespace brisvane::net
