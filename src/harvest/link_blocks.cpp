#include "harvest/link_blocks.h"

#include "core/text.h"

namespace brisvane::parsers {

namespace {

// The result is a view of one of the arguments, so it lives no longer than they do. Nested calls
// form a priority chain.
std::string_view first_non_empty(std::string_view a, std::string_view b) {
  return a.empty() ? b : a;
}

Json utls(std::string_view fingerprint) {
  Json block = object_with_room(2);
  add_member(block, "enabled", true);
  add_member(block, "fingerprint", fingerprint);
  return block;
}

}  // namespace

std::string_view trim_slashes(std::string_view path) noexcept {
  const std::size_t begin = path.find_first_not_of('/');
  // Text made only of slashes has to leave here: substr with npos as its start would throw inside
  // a noexcept function.
  if (begin == std::string_view::npos) {
    return {};
  }
  // For "//a/b/" begin is 2 and the last other character is at 4, so the length is 4 + 1 - 2 = 3
  // and the result is "a/b".
  return path.substr(begin, path.find_last_not_of('/') + 1 - begin);
}

Json object_with_room(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

void add_member(Json& object, std::string_view name, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(std::string(name), std::move(value));
}

bool is_true_word(std::string_view text) noexcept {
  return text::iequals_ascii(text, "1") || text::iequals_ascii(text, "true") || text::iequals_ascii(text, "yes");
}

std::optional<Json> tls_block(const LinkParams& params, std::string_view server) {
  const std::string security = text::ascii_lower(first_non_empty(params.get("security"), "none"));
  const bool reality = security == "reality";
  if (!reality && security != "tls" && security != "xtls") {
    return std::nullopt;
  }
  const std::string_view alpn = params.get("alpn");
  const std::string_view fingerprint = params.get("fp");
  const bool has_utls = !fingerprint.empty() || reality;
  Json tls = object_with_room(3 + (alpn.empty() ? 0 : 1) + (has_utls ? 1 : 0) + (reality ? 1 : 0));
  add_member(tls, "enabled", true);
  add_member(tls, "server_name", first_non_empty(params.get("sni"), first_non_empty(params.get("host"), server)));
  add_member(tls, "insecure", is_true_word(params.get("allowInsecure")) || is_true_word(params.get("insecure")));
  if (!alpn.empty()) {
    Json list = Json::array();
    std::size_t start = 0;
    while (start <= alpn.size()) {
      std::size_t end = alpn.find(',', start);
      if (end == std::string_view::npos) {
        end = alpn.size();
      }
      if (end > start) {
        list.push_back(alpn.substr(start, end - start));
      }
      start = end + 1;
    }
    add_member(tls, "alpn", std::move(list));
  }
  if (!fingerprint.empty()) {
    add_member(tls, "utls", utls(fingerprint));
  } else if (reality) {
    // REALITY needs a browser fingerprint; links that omit it mean the usual one.
    add_member(tls, "utls", utls("chrome"));
  }
  if (reality) {
    Json block = object_with_room(3);
    add_member(block, "enabled", true);
    add_member(block, "public_key", params.get("pbk"));
    add_member(block, "short_id", params.get("sid"));
    add_member(tls, "reality", std::move(block));
  }
  return tls;
}

std::variant<std::optional<Json>, Unreadable> transport_block(const LinkParams& params, std::string_view server) {
  const std::string kind = text::ascii_lower(first_non_empty(params.get("type"), "tcp"));
  const std::string_view host = first_non_empty(params.get("host"), server);
  const auto path = [&params] { return percent_decode(first_non_empty(params.get("path"), "/")); };
  if (kind == "ws" || kind == "websocket") {
    const std::string_view early = params.get("ed");
    Json block = object_with_room(early.empty() ? 3 : 5);
    add_member(block, "type", "ws");
    add_member(block, "path", path());
    Json headers = object_with_room(1);
    add_member(headers, "Host", host);
    add_member(block, "headers", std::move(headers));
    if (!early.empty()) {
      const std::optional<std::int64_t> bytes = text::parse_int(early);
      if (!bytes) {
        return Unreadable{"параметр ed не целое число"};
      }
      add_member(block, "max_early_data", *bytes);
      add_member(block, "early_data_header_name", "Sec-WebSocket-Protocol");
    }
    return block;
  }
  if (kind == "grpc") {
    Json block = object_with_room(2);
    add_member(block, "type", "grpc");
    const std::string_view service = params.get("serviceName");
    add_member(block, "service_name", service.empty() ? std::string(trim_slashes(path())) : std::string(service));
    return block;
  }
  if (kind == "h2" || kind == "http") {
    Json block = object_with_room(3);
    add_member(block, "type", "http");
    add_member(block, "host", Json::array({host}));
    add_member(block, "path", path());
    return block;
  }
  if (kind == "httpupgrade") {
    Json block = object_with_room(3);
    add_member(block, "type", "httpupgrade");
    add_member(block, "host", host);
    add_member(block, "path", path());
    return block;
  }
  return std::optional<Json>();
}

std::variant<LinkBlocks, Unreadable> link_blocks(const LinkParams& params, std::string_view server) {
  auto transport = transport_block(params, server);
  if (const auto* failure = std::get_if<Unreadable>(&transport)) {
    return *failure;
  }
  return LinkBlocks{tls_block(params, server), std::move(std::get<std::optional<Json>>(transport))};
}

void LinkBlocks::add_to(Json& outbound) && {
  if (tls) {
    add_member(outbound, "tls", std::move(*tls));
  }
  if (transport) {
    add_member(outbound, "transport", std::move(*transport));
  }
}

}  // namespace brisvane::parsers
