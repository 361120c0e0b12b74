#include "supervision/probes.h"

#include "async/cancelled.h"
#include "core/text.h"
#include "net/http_client.h"
#include "net/tls.h"

#include <exception>
#include <string>
#include <string_view>

namespace brisvane::supervision {

namespace {

net::Request probe_request(const std::string& url, std::uint16_t port, Seconds timeout) {
  net::Request request;
  request.url = url;
  request.proxy = "http://127.0.0.1:" + std::to_string(port);
  request.timeout_s = timeout.count();
  request.redirects = net::Redirects::Follow;
  request.max_body_bytes = PROBE_MAX_BODY;
  return request;
}

net::ClientOptions probe_client(const Environment& env) {
  net::ClientOptions options;
  // One probe, one connection: a kept one would outlive the engine it went through.
  options.connector.reuse = net::ConnectionReuse::CloseEach;
  options.connector.tls = net::trust_for(env.ca_bundle);
  return options;
}

}  // namespace

bool HttpProbe::proxy_alive(std::uint16_t port, Seconds timeout, const std::stop_token& stop) {
  net::Request request = probe_request(env_.health_url, port, timeout);
  // Only the status counts, but the body is read to its end: a connectivity
  // check answers with none, and one past PROBE_MAX_BODY (a portal's page,
  // a peer that floods) is no working path.
  request.answer_body = net::AnswerBody::Count;
  try {
    const net::Response response = net::fetch_blocking(std::move(request), probe_client(env_), stop);
    return response.status == 200 || response.status == 204;
  } catch (const std::exception&) {
    // A refused, broken or stopped probe is the answer "not alive".
    return false;
  }
}

std::string HttpProbe::exit_ip(std::uint16_t port, Seconds timeout, const std::stop_token& stop) {
  try {
    const net::Response response =
        net::fetch_blocking(probe_request(env_.trace_url, port, timeout), probe_client(env_), stop);
    if (response.status != 200) {
      return "";
    }
    return trace_ip(text::decode_utf8_lossy(response.body));
  } catch (const std::exception&) {
    return "";
  }
}

std::string trace_ip(std::string_view body) {
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.starts_with("ip=")) {
      return std::string(line.substr(3));
    }
    if (end == std::string_view::npos) {
      break;
    }
    body.remove_prefix(end + 1);
  }
  return "";
}

}  // namespace brisvane::supervision
