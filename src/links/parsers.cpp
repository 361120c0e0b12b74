#include "links/parsers.h"

#include "core/logs.h"
#include "core/text.h"
#include "links/lenient_base64.h"
#include "links/link_blocks.h"
#include "links/share_link_url.h"
#include "links/vmess_json.h"

#include <algorithm>
#include <array>
#include <variant>

namespace brisvane::parsers {

namespace {

// A link that lacks a part every node needs (a host, a port, credentials):
// skipped without a log record, unlike an Unreadable one.
struct NoNode {};

using ReadResult = std::variant<Node, NoNode, Unreadable>;

// A plain list shows a "://" early; a base64 blob never holds one. The head
// is enough to tell them apart.
constexpr std::size_t BLOB_PROBE_CHARS = 2048;

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Share links in public lists are 150-400 bytes; a Node is about as large.
constexpr std::size_t TYPICAL_LINK_BYTES = 200;

logs::Logger& logger() {
  static logs::Logger& instance = logs::get("parsers");
  return instance;
}

std::string endpoint_name(std::string_view host, std::int64_t port) {
  std::string name(host);
  name += ':';
  name += std::to_string(port);
  return name;
}

Node make_node(std::string_view protocol, std::string server, int port, std::string name, FrozenJson outbound) {
  Node node;
  node.protocol = protocol;
  node.server = std::move(server);
  node.port = port;
  node.name = std::move(name);
  node.outbound = std::move(outbound);
  return node;
}

// The text after the first `count` bytes; the scheme alone (a line "vmess")
// reaches the readers too and leaves nothing.
std::string_view after_prefix(std::string_view uri, std::size_t count) {
  return uri.substr(std::min(count, uri.size()));
}

// Text saved by Windows editors often starts with a byte-order mark; it is
// not white space, and left in place it would hide the first link's scheme.
std::string_view without_bom(std::string_view text) {
  return text.starts_with(UTF8_BOM) ? text.substr(UTF8_BOM.size()) : text;
}

// Decoded bytes as text: kept when they are UTF-8, else repaired with U+FFFD.
std::string as_text(std::string bytes) {
  return text::is_valid_utf8(bytes) ? std::move(bytes) : text::decode_utf8_lossy(bytes);
}

// --- vmess: base64 of a JSON object -------------------------------------

// An integer field as the link's tools read it: missing, null or empty is 0.
std::optional<std::int64_t> integer_field(const VmessFields& fields, VmessField field) {
  const std::string_view value = fields.get(field);
  if (value.empty()) {
    return 0;
  }
  return text::parse_int(value);
}

std::string trimmed(std::string_view text) {
  return std::string(text::strip(text));
}

ReadResult parse_vmess(std::string_view uri) {
  const std::optional<std::string> payload = decode_lenient_base64(after_prefix(uri, 8));
  if (!payload) {
    return Unreadable{"неверный base64"};
  }
  std::string_view bytes = *payload;
  if (bytes.starts_with(UTF8_BOM)) {
    bytes.remove_prefix(UTF8_BOM.size());
  }
  if (!text::is_valid_utf8(bytes)) {
    return Unreadable{"JSON не в UTF-8"};
  }
  auto read = read_vmess_json(bytes);
  if (const Unreadable* failure = std::get_if<Unreadable>(&read)) {
    return *failure;
  }
  VmessFields& fields = std::get<VmessFields>(read);
  std::string server = trimmed(fields.get(VmessField::Add));
  const std::optional<std::int64_t> port = integer_field(fields, VmessField::Port);
  if (!port) {
    return Unreadable{"порт не число"};
  }
  const std::string_view uuid = text::strip(fields.get(VmessField::Id));
  if (server.empty() || *port == 0 || uuid.empty()) {
    return NoNode{};
  }
  // The link format does not bound the port, but a port outside 1..65535 can
  // never be dialled: such a node would only fail later, in the engine.
  if (*port < 1 || *port > 65535) {
    return NoNode{};
  }
  const std::optional<std::int64_t> alter_id = integer_field(fields, VmessField::Aid);
  if (!alter_id) {
    return Unreadable{"aid не целое число"};
  }

  // The link's fields under the query names the block rules read; the
  // parameters view `fields`, which outlives them.
  const std::string_view path = fields.get(VmessField::Path);
  LinkParams params;
  params.add("security", fields.get(VmessField::Tls));
  params.add("sni", fields.get(VmessField::Sni));
  params.add("host", fields.get(VmessField::Host));
  params.add("path", path);
  params.add("type", fields.get(VmessField::Net));
  params.add("alpn", fields.get(VmessField::Alpn));
  params.add("fp", fields.get(VmessField::Fp));
  params.add("serviceName", trim_slashes(path));

  auto blocks = LinkBlocks::read(params, server);
  if (const Unreadable* failure = std::get_if<Unreadable>(&blocks)) {
    return *failure;
  }
  const LinkBlocks& extra = std::get<LinkBlocks>(blocks);
  FrozenJsonBuilder outbound(uri.size() + 64);
  outbound.begin_object();
  outbound.member("type", "vmess").member("server", server).member("server_port", *port).member("uuid", uuid);
  const std::string security = fields.take(VmessField::Scy);
  outbound.member("security", security.empty() ? std::string_view("auto") : std::string_view(security));
  outbound.member("alter_id", *alter_id);
  extra.add_to(outbound);
  outbound.end_object();
  std::string name = fields.take(VmessField::Ps);
  if (name.empty()) {
    name = endpoint_name(server, *port);
  }
  const int port_number = static_cast<int>(*port);
  return make_node("vmess", std::move(server), port_number, std::move(name), std::move(outbound).finish());
}

// --- URL links: vless, trojan, hysteria2 ---------------------------------

// The parts of a URL link, read as a standard URL (tabs and line breaks
// dropped first). The parts view `uri` or `storage`, which must outlive them.
std::variant<ShareLink, Unreadable> read_url_link(std::string_view uri, std::string& storage) {
  return split_share_link(without_tabs_and_breaks(uri, storage));
}

ReadResult parse_url_with_user(std::string_view uri, std::string_view type) {
  std::string storage;
  auto split = read_url_link(uri, storage);
  if (auto* failure = std::get_if<Unreadable>(&split)) {
    return *failure;
  }
  ShareLink& parts = std::get<ShareLink>(split);
  const std::optional<std::string_view> user_name = parts.user_name();
  if (parts.host.empty() || parts.port.value_or(0) == 0 || !user_name || user_name->empty()) {
    return NoNode{};
  }
  LinkParams params = LinkParams::from_query(parts.query);
  const bool trojan = type == "trojan";
  if (trojan && !params.contains("security")) {
    // Trojan runs over TLS unless the link says otherwise.
    params.add("security", "tls");
  }
  auto blocks = LinkBlocks::read(params, parts.host);
  if (const Unreadable* failure = std::get_if<Unreadable>(&blocks)) {
    return *failure;
  }
  const LinkBlocks& extra = std::get<LinkBlocks>(blocks);
  const std::string_view flow = trojan ? std::string_view() : params.get("flow");
  const int port = *parts.port;
  FrozenJsonBuilder outbound(uri.size() + 64);
  outbound.begin_object();
  outbound.member("type", type).member("server", parts.host).member("server_port", port);
  if (trojan) {
    outbound.member("password", percent_decode(*parts.user));
  } else {
    outbound.member("uuid", percent_decode(*parts.user));
  }
  if (!flow.empty()) {
    outbound.member("flow", flow);
  }
  extra.add_to(outbound);
  outbound.end_object();
  std::string name = percent_decode(parts.fragment);
  if (name.empty()) {
    name = endpoint_name(parts.host, port);
  }
  return make_node(type, std::move(parts.host), port, std::move(name), std::move(outbound).finish());
}

ReadResult parse_vless(std::string_view uri) {
  return parse_url_with_user(uri, "vless");
}

ReadResult parse_trojan(std::string_view uri) {
  return parse_url_with_user(uri, "trojan");
}

ReadResult parse_hysteria2(std::string_view uri) {
  std::string storage;
  auto split = read_url_link(uri, storage);
  if (auto* failure = std::get_if<Unreadable>(&split)) {
    return *failure;
  }
  ShareLink& parts = std::get<ShareLink>(split);
  if (parts.host.empty() || parts.port.value_or(0) == 0) {
    return NoNode{};
  }
  const LinkParams params = LinkParams::from_query(parts.query);
  const int port = *parts.port;
  std::string password = parts.user ? percent_decode(*parts.user) : std::string();
  if (password.empty()) {
    password = params.get("auth");
  }
  const std::string_view obfs = params.get("obfs-password");
  const std::string_view sni = params.get("sni");
  FrozenJsonBuilder outbound(uri.size() + 96);
  outbound.begin_object();
  outbound.member("type", "hysteria2").member("server", parts.host).member("server_port", port);
  outbound.member("password", password);
  outbound.name("tls").begin_object().member("enabled", true);
  outbound.member("server_name", sni.empty() ? std::string_view(parts.host) : sni);
  outbound.member("insecure", is_true_word(params.get("insecure"))).end_object();
  if (!obfs.empty()) {
    outbound.name("obfs").begin_object().member("type", "salamander").member("password", obfs).end_object();
  }
  outbound.end_object();
  std::string name = percent_decode(parts.fragment);
  if (name.empty()) {
    name = endpoint_name(parts.host, port);
  }
  return make_node("hysteria2", std::move(parts.host), port, std::move(name), std::move(outbound).finish());
}

// --- shadowsocks ----------------------------------------------------------

std::pair<std::string_view, std::string_view> split_first(std::string_view text, char separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) {
    return {text, {}};
  }
  return {text.substr(0, at), text.substr(at + 1)};
}

std::string_view strip_brackets(std::string_view host) {
  const std::size_t begin = host.find_first_not_of("[]");
  if (begin == std::string_view::npos) {
    return {};
  }
  return host.substr(begin, host.find_last_not_of("[]") + 1 - begin);
}

ReadResult parse_ss(std::string_view uri) {
  std::string_view body = after_prefix(uri, 5);
  std::string_view label;
  if (const std::size_t hash = body.find('#'); hash != std::string_view::npos) {
    label = body.substr(hash + 1);
    body = body.substr(0, hash);
  }
  if (const std::size_t question = body.find('?'); question != std::string_view::npos) {
    if (body.substr(question + 1).find("plugin=") != std::string_view::npos) {
      return NoNode{};  // plugins are not supported
    }
    body = body.substr(0, question);
  }
  // `credentials` holds "method:password"; `decoded` owns whatever was decoded.
  std::string decoded;
  std::string_view credentials;
  std::string_view host_and_port;
  if (const std::size_t at = body.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = body.substr(0, at);
    host_and_port = body.substr(at + 1);
    if (std::optional<std::string> bytes = decode_lenient_base64(user)) {
      decoded = as_text(std::move(*bytes));
    } else {
      decoded = percent_decode(user);
    }
    credentials = decoded;
  } else {
    std::optional<std::string> bytes = decode_lenient_base64(body);
    if (!bytes) {
      return Unreadable{"неверный base64"};
    }
    decoded = as_text(std::move(*bytes));
    const std::string_view whole = decoded;
    const std::size_t split_at = whole.rfind('@');
    credentials = split_at == std::string_view::npos ? std::string_view() : whole.substr(0, split_at);
    host_and_port = split_at == std::string_view::npos ? whole : whole.substr(split_at + 1);
  }
  const auto [method, password] = split_first(credentials, ':');
  const std::size_t colon = host_and_port.rfind(':');
  const std::string_view host =
      colon == std::string_view::npos ? std::string_view() : strip_brackets(host_and_port.substr(0, colon));
  const std::string_view port_text = colon == std::string_view::npos ? host_and_port : host_and_port.substr(colon + 1);
  if (host.empty() || !text::is_ascii_digits(port_text) || method.empty() || password.empty()) {
    return NoNode{};
  }
  // As for vmess: a port outside 1..65535 can never be dialled, so no node.
  const std::optional<int> port_number = port_from_digits(port_text);
  if (!port_number || *port_number == 0) {
    return NoNode{};
  }
  const int port = *port_number;
  FrozenJsonBuilder outbound(host.size() + method.size() + password.size() + 96);
  outbound.begin_object();
  outbound.member("type", "shadowsocks").member("server", host).member("server_port", port);
  outbound.member("method", method).member("password", password);
  outbound.end_object();
  std::string name = percent_decode(label);
  if (name.empty()) {
    name = endpoint_name(host, port);
  }
  return make_node("shadowsocks", std::string(host), port, std::move(name), std::move(outbound).finish());
}

// --- dispatch --------------------------------------------------------------

struct Reader {
  std::string_view scheme;
  ReadResult (*read)(std::string_view uri);
};

constexpr std::array<Reader, 6> READERS = {{
    {"vmess", parse_vmess},
    {"vless", parse_vless},
    {"trojan", parse_trojan},
    {"ss", parse_ss},
    {"hysteria2", parse_hysteria2},
    {"hy2", parse_hysteria2},
}};

static_assert(std::size(SUPPORTED) == READERS.size());
static_assert([] {
  for (std::size_t i = 0; i < READERS.size(); ++i) {
    if (READERS[i].scheme != SUPPORTED[i]) {
      return false;
    }
  }
  return true;
}());

const Reader* reader_for(std::string_view link) {
  const std::size_t separator = link.find("://");
  const std::string_view scheme = separator == std::string_view::npos ? link : link.substr(0, separator);
  for (const Reader& reader : READERS) {
    if (text::iequals_ascii(scheme, reader.scheme)) {
      return &reader;
    }
  }
  return nullptr;
}

// One link of valid UTF-8.
std::optional<Node> read_link(std::string_view raw, const SharedText& source) {
  const std::string_view link = text::strip(raw);
  const Reader* reader = reader_for(link);
  if (reader == nullptr) {
    return std::nullopt;
  }
  ReadResult result = reader->read(link);
  if (Node* node = std::get_if<Node>(&result)) {
    node->source = source;
    return std::move(*node);
  }
  if (const Unreadable* failure = std::get_if<Unreadable>(&result)) {
    // Formats only when debug records are kept, which the INFO log never does.
    logger().debug("не разобрал %.60s: %s", link, failure->reason);
  }
  return std::nullopt;
}

}  // namespace

// A text that is not valid UTF-8 is read with each line repaired (U+FFFD).
// Repairing line by line reads the same as repairing the whole text (line
// breaks and white space are whole characters, which no bad byte takes into
// its replacement) without a second copy of a large list. Such a text is
// never a blob: base64 holds no byte outside ASCII.
TextLines::TextLines(std::string_view input) {
  std::string_view text = text::strip(without_bom(input));
  repair_ = !text::is_valid_utf8(input);
  if (!repair_ && !text.empty() &&
      text.substr(0, text::utf8_prefix_bytes(text, BLOB_PROBE_CHARS)).find("://") == std::string_view::npos) {
    if (std::optional<std::string> bytes = decode_lenient_base64(text)) {
      storage_ = as_text(std::move(*bytes));
      text = without_bom(storage_);
    }
  }
  text_bytes_ = text.size();
  lines_ = text::split_lines(text);
}

std::optional<Node> TextLines::read(std::size_t index, const SharedText& source) const {
  std::string_view line = text::strip(lines_[index]);
  if (line.empty() || line.front() == '#') {
    return std::nullopt;
  }
  if (repair_ && !text::is_valid_utf8(line)) {
    const std::string repaired = text::decode_utf8_lossy(line);
    return read_link(repaired, source);
  }
  return read_link(line, source);
}

std::vector<Node> parse_blob(std::string_view input, std::string_view source) {
  const TextLines lines(input);
  // Every node of the text carries the one source text.
  const SharedText shared_source(source);
  std::vector<Node> nodes;
  // Room for a node per typical link, bounded by the text's size so that a
  // list of junk lines cannot make it reserve more than the text itself.
  nodes.reserve(lines.text_bytes() / TYPICAL_LINK_BYTES);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::optional<Node> node = lines.read(i, shared_source)) {
      nodes.push_back(std::move(*node));
    }
  }
  return nodes;
}

void read_blob(std::string_view input, std::string_view source, const std::function<void(Node&&)>& take) {
  const TextLines lines(input);
  const SharedText shared_source(source);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::optional<Node> node = lines.read(i, shared_source)) {
      take(std::move(*node));
    }
  }
}

std::optional<Node> parse_uri(std::string_view uri, std::string_view source) {
  if (text::is_valid_utf8(uri)) {
    return read_link(uri, SharedText(source));
  }
  return read_link(text::decode_utf8_lossy(uri), SharedText(source));
}

}  // namespace brisvane::parsers
