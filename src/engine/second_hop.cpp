#include "engine/second_hop.h"

#include "core/base64.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/ip_literal.h"
#include "core/text.h"
#include "engine/ini.h"
#include "platform/files.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

namespace brisvane::engine::second_hop {

namespace {

namespace fs = std::filesystem;

constexpr int IPV4_BITS = 32;
constexpr int IPV6_BITS = 128;
using ip_literal::IPV6_GROUPS;
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// Upper limit on how many decoded client_id bytes warp_profile keeps; a shorter client_id gives
// fewer.
constexpr std::size_t RESERVED_BYTES = 3;
constexpr int MAX_PORT = 65535;

// Lower case, the longest run of two or more zero groups (the first of
// equal runs) as "::", no dotted tail.
std::string format_ipv6(const ip_literal::Ipv6Groups& groups) {
  std::size_t best_start = IPV6_GROUPS;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < IPV6_GROUPS;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < IPV6_GROUPS && groups[end] == 0) {
      ++end;
    }
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  std::string out;
  for (std::size_t i = 0; i < IPV6_GROUPS; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') {
      out += ':';
    }
    char group[8];
    std::snprintf(group, sizeof group, "%x", groups[i]);
    out += group;
  }
  return out;
}

// Never returns, which is why callers may use a pointer or a result right after the check that
// calls this.
[[noreturn]] void not_wireguard(std::string_view what) {
  throw SecondHopError("это не похоже на WireGuard-конфиг: нет " + std::string(what));
}

std::string quoted(std::string_view name) {
  return "'" + std::string(name) + "'";
}

// A value the profile cannot do without: missing and empty are alike.
const std::string& required(const ini::Section& section, std::string_view key) {
  const std::string* value = section.find(key);
  if (value == nullptr || text::strip(*value).empty()) {
    not_wireguard(quoted(key));
  }
  return *value;
}

struct HostPort {
  std::string host;
  int port = 0;
};

// How much of an Endpoint value a message shows.
constexpr std::size_t SHOWN_ENDPOINT_CHARACTERS = 80;

// The Endpoint value as a message may show it. A value continues on the
// indented lines under it, and such a line may be a key's ("PresharedKey =
// …"), so only the first line is quoted, cut to a length, and not even that
// when it could be a key's line itself (an "=" never stands in an endpoint).
std::string shown_endpoint(std::string_view value) {
  const std::string_view text = text::strip(value);
  const std::size_t end = text.find_first_of("\r\n");
  const std::string_view line = text::strip(text.substr(0, end));
  if (line.find('=') != std::string_view::npos || line.find("Key") != std::string_view::npos) {
    return "(значение не показано: похоже на строку ключа)";
  }
  std::size_t cut = 0;
  std::size_t characters = 0;
  while (cut < line.size() && characters < SHOWN_ENDPOINT_CHARACTERS) {
    cut += std::max<std::size_t>(1, text::utf8_sequence_length(line, cut));
    ++characters;
  }
  std::string shown = "'" + text::printable(line.substr(0, cut)) + (cut < line.size() ? "…'" : "'");
  if (end != std::string_view::npos) {
    shown += " (и под ним строки с отступом: они читаются как продолжение значения)";
  }
  return shown;
}

// A host name as the resolver takes it (labels of letters, digits and
// inner hyphens, at most 63 characters each and 253 in all, the last not
// all digits), or an IP address.
bool valid_host(std::string_view host) {
  if (ip_literal::is_ipv4_address(host) || ip_literal::is_ipv6_address(host)) {
    return true;
  }
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  if (host.empty() || host.size() > 253) {
    return false;
  }
  const std::vector<std::string_view> labels = text::split(host, '.');
  for (const std::string_view label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") !=
            std::string_view::npos) {
      return false;
    }
  }
  return !text::is_ascii_digits(labels.back());
}

// host:port split at the last ":"; brackets of an IPv6 host dropped.
HostPort split_endpoint(std::string_view value) {
  const std::string_view text = text::strip(value);
  const std::size_t colon = text.rfind(':');
  const auto fail = [value]() -> HostPort { throw SecondHopError("непонятный Endpoint: " + shown_endpoint(value)); };
  if (colon == std::string_view::npos) {
    return fail();
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.empty() || !text::is_ascii_digits(port)) {
    return fail();
  }
  const std::size_t first = host.find_first_not_of("[]");
  if (first == std::string_view::npos) {
    return fail();
  }
  host = host.substr(first, host.find_last_not_of("[]") - first + 1);
  // A UDP port exists only from 1 to 65535; a profile with any other would
  // be refused by the engine at every connection.
  const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  if (digits.empty() || digits.size() > 5) {
    return fail();
  }
  int number = 0;
  for (const char c : digits) {
    number = number * 10 + (c - '0');
  }
  if (number > MAX_PORT || !valid_host(host)) {
    return fail();
  }
  return HostPort{std::string(host), number};
}

// Digits with single underscores between them: how a script writes a
// whole number.
bool is_number_form(std::string_view digits) {
  if (digits.empty() || digits.front() == '_' || digits.back() == '_' || digits.find("__") != std::string_view::npos) {
    return false;
  }
  return digits.find_first_not_of("0123456789_") == std::string_view::npos;
}

// MTU as a script reads a whole number (blanks, a sign, underscores). A
// number too long for any integer is still a whole number, above the limit.
int read_mtu(std::string_view value) {
  const auto fail = []() -> int { throw SecondHopError("неверный MTU в конфиге: нужно целое положительное число"); };
  if (const std::optional<std::int64_t> number = text::parse_int(value)) {
    if (*number < 1) {
      return fail();
    }
    // The comparison is made in 64 bits, so the narrowing to int comes only after the value is
    // known to be at most DEFAULT_MTU.
    return static_cast<int>(std::min<std::int64_t>(*number, DEFAULT_MTU));
  }
  // Only a plus sign is removed here. An overlong negative number keeps its "-", fails
  // is_number_form and is refused, not capped.
  std::string_view digits = text::strip(value);
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  return is_number_form(digits) ? DEFAULT_MTU : fail();
}

constexpr std::size_t WIREGUARD_KEY_BYTES = 32;

// A WireGuard key: 32 bytes in standard Base64. The message names the key,
// never its value.
std::string wireguard_key(const std::string& value, std::string_view name) {
  std::string key(text::strip(value));
  const std::optional<std::string> bytes = base64::decode(key);
  if (!bytes || bytes->size() != WIREGUARD_KEY_BYTES) {
    throw SecondHopError("неверный ключ в конфиге: " + std::string(name) + " — не ключ WireGuard (32 байта в Base64)");
  }
  return key;
}

[[noreturn]] void answer_lacks(const std::string& what) {
  throw SecondHopError("Cloudflare ответил без нужных полей (" + what + ")");
}

// The member `name` of `object` (whose place in the answer is `where`),
// required to be of the kind `is_kind` tells.
const Json& member(const Json& object, std::string_view name, const std::string& where, bool (Json::*is_kind)() const,
                   std::string_view kind_name) {
  const std::string place = where.empty() ? std::string(name) : where + "." + std::string(name);
  if (!object.is_object()) {
    answer_lacks("нет " + place);
  }
  const auto found = object.find(name);
  if (found == object.end()) {
    answer_lacks("нет " + place);
  }
  if (!((*found).*is_kind)()) {
    answer_lacks(place + " не " + std::string(kind_name));
  }
  return *found;
}

// A text member that may be absent or of another type: "" then.
std::string optional_text(const Json& object, std::string_view name) {
  if (!object.is_object()) {
    return {};
  }
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00", the fraction only when not zero.
std::string iso_utc(double wall_seconds) {
  using namespace std::chrono;
  const auto micros = static_cast<std::int64_t>(std::llround(wall_seconds * 1e6));
  const sys_time<microseconds> when{microseconds(micros)};
  // floor, unlike a plain cast, also rounds down for times before 1970, so the time of day is
  // never negative.
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{when - day};
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string text = out;
  if (const auto fraction = time.subseconds().count(); fraction != 0) {
    std::snprintf(out, sizeof out, ".%06lld", static_cast<long long>(fraction));
    text += out;
  }
  return text + "+00:00";
}

// The names from_json accepts. They must match the keys to_json writes: a field added there but
// not here would make load refuse every newly saved profile.
const std::set<std::string, std::less<>>& field_names() {
  static const std::set<std::string, std::less<>> NAMES = {
      "kind",      "label",          "private_key", "addresses", "peer_public_key",
      "peer_host", "pre_shared_key", "peer_port",   "reserved",  "mtu"};
  return NAMES;
}

// Whole numbers that fit an int; a JSON number such as 1280.0 is a float and gives none.
std::optional<int> int_of(const Json& value) {
  // The unsigned kind is tested first because is_number_integer is true for it as well, and a
  // value above the signed 64-bit range would be misread if fetched as signed.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    return number <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
               ? std::optional<int>(static_cast<int>(number))
               : std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    return number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()
               ? std::optional<int>(static_cast<int>(number))
               : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Json Profile::endpoint(std::string_view detour) const {
  Json peer = Json::object();
  peer["address"] = peer_host;
  peer["port"] = peer_port;
  peer["public_key"] = peer_public_key;
  peer["allowed_ips"] = Json::array({"0.0.0.0/0", "::/0"});
  peer["persistent_keepalive_interval"] = KEEPALIVE_INTERVAL_S;
  // The pre-shared key and the reserved bytes are left out altogether when empty, so the engine
  // never receives an empty value for either.
  if (!pre_shared_key.empty()) {
    peer["pre_shared_key"] = pre_shared_key;
  }
  if (!reserved.empty()) {
    peer["reserved"] = reserved;
  }
  Json out = Json::object();
  out["type"] = "wireguard";
  out["tag"] = TAG;
  out["mtu"] = mtu;
  out["address"] = addresses;
  out["private_key"] = private_key;
  Json peers = Json::array();
  peers.push_back(std::move(peer));
  out["peers"] = std::move(peers);
  out["detour"] = detour;
  return out;
}

// Writes every field, even an empty pre_shared_key or reserved, so a file saved here never depends
// on from_json's defaults.
Json Profile::to_json() const {
  Json out = Json::object();
  out["kind"] = kind;
  out["label"] = label;
  out["private_key"] = private_key;
  out["addresses"] = addresses;
  out["peer_public_key"] = peer_public_key;
  out["peer_host"] = peer_host;
  out["peer_port"] = peer_port;
  out["pre_shared_key"] = pre_shared_key;
  out["reserved"] = reserved;
  out["mtu"] = mtu;
  return out;
}

std::optional<Profile> Profile::from_json(const Json& stored) {
  if (!stored.is_object()) {
    return std::nullopt;
  }
  // Checked before any field is read, so a single unknown name rejects the whole object, even if
  // everything else is in order.
  for (const auto& [name, value] : stored.items()) {
    if (!field_names().contains(name)) {
      return std::nullopt;
    }
  }
  Profile profile;
  // Pairs each required text field with the member it fills. Values go into a local profile, so an
  // early return discards whatever was already copied.
  for (auto [name, field] :
       {std::pair{"kind", &profile.kind}, std::pair{"label", &profile.label},
        std::pair{"private_key", &profile.private_key}, std::pair{"peer_public_key", &profile.peer_public_key},
        std::pair{"peer_host", &profile.peer_host}}) {
    const auto found = stored.find(name);
    if (found == stored.end() || !found->is_string()) {
      return std::nullopt;
    }
    *field = found->get<std::string>();
  }
  const auto addresses = stored.find("addresses");
  if (addresses == stored.end() || !addresses->is_array()) {
    return std::nullopt;
  }
  for (const Json& address : *addresses) {
    if (!address.is_string()) {
      return std::nullopt;
    }
    profile.addresses.push_back(address.get<std::string>());
  }
  const auto port = stored.find("peer_port");
  if (port == stored.end() || !int_of(*port)) {
    return std::nullopt;
  }
  profile.peer_port = *int_of(*port);
  if (const auto key = stored.find("pre_shared_key"); key != stored.end()) {
    if (!key->is_string()) {
      return std::nullopt;
    }
    profile.pre_shared_key = key->get<std::string>();
  }
  if (const auto reserved = stored.find("reserved"); reserved != stored.end()) {
    if (!reserved->is_array()) {
      return std::nullopt;
    }
    for (const Json& byte : *reserved) {
      // int_of deals with the type and the range of int; the check for 0 to 255 then makes sure
      // each number is a byte.
      const std::optional<int> value = int_of(byte);
      if (!value || *value < 0 || *value > 255) {
        return std::nullopt;
      }
      profile.reserved.push_back(*value);
    }
  }
  if (const auto mtu = stored.find("mtu"); mtu != stored.end()) {
    if (!int_of(*mtu)) {
      return std::nullopt;
    }
    profile.mtu = *int_of(*mtu);
  }
  return profile;
}

Outcome<std::string> address_with_prefix(std::string_view text) {
  const std::string_view trimmed = text::strip(text);
  const std::size_t slash = trimmed.find('/');
  const std::string_view address = trimmed.substr(0, slash);
  std::string normal;
  int bits = 0;
  if (ip_literal::is_ipv4_address(address)) {
    normal = std::string(address);
    bits = IPV4_BITS;
  } else if (const auto groups = ip_literal::parse_ipv6(address)) {
    normal = format_ipv6(*groups);
    bits = IPV6_BITS;
  } else {
    return Failure{"ValueError", "не IPv4- и не IPv6-адрес"};
  }
  if (slash == std::string_view::npos) {
    return normal + "/" + std::to_string(bits);
  }
  const std::string_view prefix = trimmed.substr(slash + 1);
  if (!text::is_ascii_digits(prefix)) {
    return Failure{"ValueError", "длина префикса не число"};
  }
  const std::string_view digits = prefix.substr(std::min(prefix.find_first_not_of('0'), prefix.size()));
  int length = 0;
  for (const char c : digits.substr(0, 4)) {
    length = length * 10 + (c - '0');
  }
  if (digits.size() > 3 || length > bits) {
    return Failure{"ValueError", "длина префикса больше " + std::to_string(bits)};
  }
  return normal + "/" + std::to_string(length);
}

Profile parse_conf(std::string_view text, std::string label) {
  Outcome<ini::Document> read = ini::parse(text);
  if (!read) {
    not_wireguard(read.failure().message);
  }
  const ini::Document& document = read.value();
  const ini::Section* interface = document.find("Interface");
  if (interface == nullptr) {
    not_wireguard(quoted("Interface"));
  }
  const ini::Section* peer = document.find("Peer");
  if (peer == nullptr) {
    not_wireguard(quoted("Peer"));
  }
  const std::string& endpoint = required(*peer, "Endpoint");
  const std::string& private_key = required(*interface, "PrivateKey");
  const std::string& public_key = required(*peer, "PublicKey");
  const std::string& address_line = required(*interface, "Address");

  std::vector<std::string> addresses;
  for (const std::string_view part : text::split(address_line, ',')) {
    if (text::strip(part).empty()) {
      continue;
    }
    Outcome<std::string> address = address_with_prefix(part);
    if (!address) {
      throw SecondHopError("неверный адрес в конфиге: адрес №" + std::to_string(addresses.size() + 1) +
                           " в Address: " + address.failure().message);
    }
    addresses.push_back(std::move(address.value()));
  }
  if (addresses.empty()) {
    not_wireguard(quoted("Address"));
  }
  HostPort peer_address = split_endpoint(endpoint);

  Profile profile;
  profile.kind = KIND_IMPORT;
  profile.label = std::move(label);
  profile.private_key = wireguard_key(private_key, "PrivateKey");
  profile.addresses = std::move(addresses);
  profile.peer_public_key = wireguard_key(public_key, "PublicKey");
  profile.peer_host = std::move(peer_address.host);
  profile.peer_port = peer_address.port;
  if (const std::string* key = peer->find("PresharedKey"); key != nullptr && !text::strip(*key).empty()) {
    profile.pre_shared_key = wireguard_key(*key, "PresharedKey");
  }
  if (const std::string* mtu = interface->find("MTU")) {
    profile.mtu = read_mtu(*mtu);
  }
  return profile;
}

Profile import_conf(const paths::DataDir& data, const fs::path& path) {
  const std::string shown = text::printable(paths::to_utf8(path));
  const platform::RegularFileRead read = platform::read_regular_file(path, MAX_CONF_BYTES);
  using Status = platform::RegularFileRead::Status;
  switch (read.status) {
    case Status::Read:
      break;
    case Status::Missing:
      throw FileError("файл не найден: " + shown);
    case Status::NotRegular:
      throw SecondHopError(shown + " — не обычный файл");
    case Status::TooLarge:
      throw SecondHopError(shown + " больше " + std::to_string(MAX_CONF_BYTES / 1024) +
                           " КиБ — WireGuard-конфиг не бывает таким большим");
    case Status::Failed:
      throw FileError("не прочитать " + shown + ": " + read.error.message());
  }
  std::string_view text = read.bytes;
  if (text.starts_with(BYTE_ORDER_MARK)) {
    text.remove_prefix(BYTE_ORDER_MARK.size());
  }
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = text::utf8_sequence_length(text, at);
    if (length == 0) {
      throw ValueError("файл не в кодировке UTF-8: неверный байт на позиции " + std::to_string(at));
    }
    at += length;
  }
  Profile profile = parse_conf(text, paths::to_utf8(path.filename()));
  save(data, profile);
  return profile;
}

Profile warp_profile(std::string private_key, const Json& answer, std::string_view default_host) {
  const Json& config = member(answer, "config", "", &Json::is_object, "объект");
  const Json& peers = member(config, "peers", "config", &Json::is_array, "список");
  if (peers.empty()) {
    answer_lacks("нет config.peers[0]");
  }
  const Json& peer = peers.front();
  if (!peer.is_object()) {
    answer_lacks("config.peers[0] не объект");
  }
  const Json& interface = member(config, "interface", "config", &Json::is_object, "объект");
  const Json& addresses = member(interface, "addresses", "config.interface", &Json::is_object, "объект");
  const Json& public_key = member(peer, "public_key", "config.peers[0]", &Json::is_string, "строка");
  if (public_key.get_ref<const std::string&>().empty()) {
    answer_lacks("пустой config.peers[0].public_key");
  }

  Profile profile;
  profile.kind = KIND_WARP;
  profile.label = WARP_LABEL;
  profile.private_key = std::move(private_key);
  for (const char* family : {"v4", "v6"}) {
    const auto found = addresses.find(family);
    if (found == addresses.end()) {
      continue;
    }
    const std::string place = std::string("config.interface.addresses.") + family;
    if (!found->is_string()) {
      answer_lacks(place + " не строка");
    }
    if (found->get_ref<const std::string&>().empty()) {
      continue;
    }
    Outcome<std::string> address = address_with_prefix(found->get_ref<const std::string&>());
    if (!address) {
      answer_lacks(place + ": " + address.failure().message);
    }
    profile.addresses.push_back(std::move(address.value()));
  }
  if (profile.addresses.empty()) {
    answer_lacks("нет адресов в config.interface.addresses");
  }
  profile.peer_public_key = public_key.get<std::string>();

  const auto endpoint = peer.find("endpoint");
  const Json none = Json::object();
  const Json& where = endpoint != peer.end() ? *endpoint : none;
  std::string host = optional_text(where, "v4");
  if (host.empty()) {
    host = optional_text(where, "host");
  }
  if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
    host.erase(colon);
  }
  const std::size_t first = host.find_first_not_of("[]");
  host = first == std::string::npos ? std::string() : host.substr(first, host.find_last_not_of("[]") - first + 1);
  profile.peer_host = host.empty() ? std::string(default_host) : host;
  profile.peer_port = WARP_PORT;

  if (const auto client_id = config.find("client_id"); client_id != config.end()) {
    if (!client_id->is_string()) {
      answer_lacks("config.client_id не строка");
    }
    const std::optional<std::string> bytes = base64::decode(client_id->get_ref<const std::string&>());
    if (!bytes) {
      answer_lacks("config.client_id не Base64");
    }
    for (std::size_t i = 0; i < bytes->size() && i < RESERVED_BYTES; ++i) {
      profile.reserved.push_back(static_cast<unsigned char>((*bytes)[i]));
    }
  }
  return profile;
}

// Only the key and the time vary, so the same arguments give the same text. The caller supplies
// the time; no clock is read here.
std::string registration_body(std::string_view public_key, double wall_seconds) {
  Json body = Json::object();
  body["key"] = public_key;
  body["install_id"] = "";
  body["fcm_token"] = "";
  body["locale"] = "en_US";
  body["tos"] = iso_utc(wall_seconds);
  body["model"] = "PC";
  body["serial_number"] = "";
  body["key_type"] = "curve25519";
  body["tunnel_type"] = "wireguard";
  return dump_json(body, JsonStyle{.escape_non_ascii = true});
}

// Lines are split at the first ": ", and names must match exactly, so other output is ignored. If
// a name appears twice, the later line wins, even when its value is empty.
std::optional<KeyPair> read_keypair(std::string_view output) {
  std::optional<std::string> private_key;
  std::optional<std::string> public_key;
  for (const std::string_view line : text::split_lines(output)) {
    const std::size_t separator = line.find(": ");
    if (separator == std::string_view::npos) {
      continue;
    }
    const std::string_view name = line.substr(0, separator);
    const std::string value(text::strip(line.substr(separator + 2)));
    if (name == "PrivateKey") {
      private_key = value;
    } else if (name == "PublicKey") {
      public_key = value;
    }
  }
  if (!private_key || !public_key || private_key->empty() || public_key->empty()) {
    return std::nullopt;
  }
  return KeyPair{std::move(*private_key), std::move(*public_key)};
}

// JSON writes a line break inside a string as an escape, so each "\n" met here belongs to the
// layout and adding "\r" cannot alter a value. The added carriage returns are plain JSON
// whitespace to load.
std::string file_text(const Profile& profile) {
  const std::string text = dump_json(profile.to_json(), JSON_INDENT_1);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

void save(const paths::DataDir& data, const Profile& profile) {
  paths::ensure_dirs(data);
  files::write_file(data.second_hop_file, file_text(profile));
}

// The caller cannot tell a missing file from a damaged one: unreadable, not JSON and refused by
// from_json all give none, without an exception for the bad content.
std::optional<Profile> load(const paths::DataDir& data) {
  const std::optional<std::string> text = files::read_file(data.second_hop_file);
  if (!text) {
    return std::nullopt;
  }
  const std::optional<Json> stored = parse_json(*text);
  return stored ? Profile::from_json(*stored) : std::nullopt;
}

void forget(const paths::DataDir& data) {
  std::error_code error;
  // The overload with an error code is used so that a failure reaches the caller as FileError and
  // not as the library's own filesystem_error.
  fs::remove(data.second_hop_file, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw FileError("не удалить " + paths::to_utf8(data.second_hop_file) + ": " + error.message());
  }
}

}  // namespace brisvane::engine::second_hop
