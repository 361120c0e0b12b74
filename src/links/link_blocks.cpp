#include "links/link_blocks.h"

#include "core/text.h"

namespace brisvane::parsers {

namespace {

std::string_view first_non_empty(std::string_view a, std::string_view b) {
  return a.empty() ? b : a;
}

void add_utls(FrozenJsonBuilder& tls, std::string_view fingerprint) {
  tls.name("utls").begin_object().member("enabled", true).member("fingerprint", fingerprint).end_object();
}

}  // namespace

std::string_view trim_slashes(std::string_view path) noexcept {
  const std::size_t begin = path.find_first_not_of('/');
  if (begin == std::string_view::npos) {
    return {};
  }
  return path.substr(begin, path.find_last_not_of('/') + 1 - begin);
}

bool is_true_word(std::string_view text) noexcept {
  return text::iequals_ascii(text, "1") || text::iequals_ascii(text, "true") || text::iequals_ascii(text, "yes");
}

void LinkBlocks::add_tls(FrozenJsonBuilder& tls) const {
  const LinkParams& params = params_;
  const std::string security = text::ascii_lower(first_non_empty(params.get("security"), "none"));
  const bool reality = security == "reality";
  if (!reality && security != "tls" && security != "xtls") {
    return;
  }
  const std::string_view alpn = params.get("alpn");
  const std::string_view fingerprint = params.get("fp");
  tls.name("tls").begin_object();
  tls.member("enabled", true);
  tls.member("server_name", first_non_empty(params.get("sni"), first_non_empty(params.get("host"), server_)));
  tls.member("insecure", is_true_word(params.get("allowInsecure")) || is_true_word(params.get("insecure")));
  if (!alpn.empty()) {
    tls.name("alpn").begin_array();
    for (const std::string_view protocol : text::split(alpn, ',')) {
      if (!protocol.empty()) {
        tls.value(protocol);
      }
    }
    tls.end_array();
  }
  if (!fingerprint.empty()) {
    add_utls(tls, fingerprint);
  } else if (reality) {
    // REALITY needs a browser fingerprint; links that omit it mean the usual one.
    add_utls(tls, "chrome");
  }
  if (reality) {
    tls.name("reality").begin_object();
    tls.member("enabled", true).member("public_key", params.get("pbk")).member("short_id", params.get("sid"));
    tls.end_object();
  }
  tls.end_object();
}

std::variant<LinkBlocks, Unreadable> LinkBlocks::read(const LinkParams& params, std::string_view server) {
  LinkBlocks blocks(params, server);
  // Only a WebSocket transport reads "ed"; other kinds ignore it.
  const std::string kind = text::ascii_lower(first_non_empty(params.get("type"), "tcp"));
  const std::string_view early = kind == "ws" || kind == "websocket" ? params.get("ed") : std::string_view();
  if (!early.empty()) {
    blocks.early_data_bytes_ = text::parse_int(early);
    if (!blocks.early_data_bytes_) {
      return Unreadable{"параметр ed не целое число"};
    }
  }
  return blocks;
}

void LinkBlocks::add_transport(FrozenJsonBuilder& block) const {
  const LinkParams& params = params_;
  const std::string kind = text::ascii_lower(first_non_empty(params.get("type"), "tcp"));
  const std::string_view host = first_non_empty(params.get("host"), server_);
  const auto path = [&params] { return percent_decode(first_non_empty(params.get("path"), "/")); };
  if (kind == "ws" || kind == "websocket") {
    block.name("transport").begin_object().member("type", "ws").member("path", path());
    block.name("headers").begin_object().member("Host", host).end_object();
    if (early_data_bytes_) {
      block.member("max_early_data", *early_data_bytes_).member("early_data_header_name", "Sec-WebSocket-Protocol");
    }
    block.end_object();
  } else if (kind == "grpc") {
    const std::string_view service = params.get("serviceName");
    block.name("transport").begin_object().member("type", "grpc");
    block.member("service_name", service.empty() ? std::string(trim_slashes(path())) : std::string(service));
    block.end_object();
  } else if (kind == "h2" || kind == "http") {
    block.name("transport").begin_object().member("type", "http");
    block.name("host").begin_array().value(host).end_array();
    block.member("path", path()).end_object();
  } else if (kind == "httpupgrade") {
    block.name("transport").begin_object().member("type", "httpupgrade").member("host", host);
    block.member("path", path()).end_object();
  }
}

void LinkBlocks::add_to(FrozenJsonBuilder& outbound) const {
  add_tls(outbound);
  add_transport(outbound);
}

}  // namespace brisvane::parsers
