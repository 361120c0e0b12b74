/*
 * Turns configuration text into normalised JSON options, or into a single error message worded
 * like those of Go's JSON decoder. The schema is data: tables pair a member name with a decoding
 * function, and decode_record walks an object against such a table, calling itself through nested
 * tables. Tagged records and rules first read their "type" or "action" to pick the table. One
 * Decoder travels through the whole walk, holding the current path and the first error; decoding
 * functions return null both for a null input and after a failure, so decode_options looks at the
 * Decoder once the walk is over. Tag uniqueness is checked last, on options that decoded without
 * error.
 */
#include "config_decode.h"

#include "config_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace brisvane::lab {
namespace {

// Where the decoder stands and the first error it met. Later errors are
// dropped, as Go's decoder keeps only the first one it saves.
class Decoder {
 public:
  // Builds the text at once, because the path is only right while the Steps of the failing member
  // are alive. With an empty path, as for a wrong top-level value, the message stands without a
  // prefix. Callers carry on after this; nothing unwinds the walk.
  void fail(const std::string& message) {
    if (!error_) {
      error_ = path().empty() ? message : path() + ": " + message;
    }
  }
  // Null results do not tell a failure from a null input, so this is the only reliable sign that
  // decoding failed.
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

  // Scope guard for one path element. Keep it in a named local for as long as the member is being
  // decoded: a discarded temporary would pop the element at once and errors below would lose it.
  class Step {
   public:
    // Takes an element that key() or index() has already pushed; the guard only pops.
    explicit Step(Decoder& decoder) : decoder_(decoder) {}
    ~Step() { decoder_.path_.pop_back(); }
    // A copy would pop the path twice. key() and index() can still return a Step by value, since
    // C++17 builds it directly in the caller's variable.
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Decoder& decoder_;
  };
  [[nodiscard]] Step key(std::string_view name) {
    path_.push_back(std::string(name));
    return Step(*this);
  }
  [[nodiscard]] Step index(std::size_t i) {
    // The brackets are part of the stored element; path() recognises an index by them and leaves
    // out the dot.
    path_.push_back(fmt::format("[{}]", i));
    return Step(*this);
  }

  // The record whose member is being decoded, for Go's type error texts.
  std::string struct_name;
  // Read only while struct_name is set, so clearing struct_name alone is enough to switch type
  // errors to the "Go value" wording.
  std::string field_name;

 private:
  // Joins the elements with dots, except before an index: "outbounds", "[0]", "tls" gives
  // "outbounds[0].tls".
  [[nodiscard]] std::string path() const {
    std::string out;
    for (const auto& step : path_) {
      if (!out.empty() && step.front() != '[') {
        out += '.';
      }
      out += step;
    }
    return out;
  }

  // Grows and shrinks with the Steps alone, so it is empty again when the top-level record has
  // been decoded.
  std::vector<std::string> path_;
  std::optional<std::string> error_;
};

using Type = std::function<Json(Decoder&, const Json&)>;

// One schema entry: the name under which the value is stored in the output, and the function that
// decodes it. That function returns the normalised value, or null when the input was null or when
// it has reported an error.
struct Field {
  std::string name;
  Type type;
};
using Fields = std::vector<Field>;

// Go's name for the kind of a value, as used in type errors. The default branch gathers signed,
// unsigned and floating numbers, which the JSON library keeps apart and Go's messages do not.
std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Words a type error in one of Go's two forms, depending on whether a record member is current. A
// number for "server_name" in a TLS record gives "json: cannot unmarshal number into Go struct
// field OutboundTLSOptions.server_name of type string". shown_kind replaces the plain kind where
// the message must show the value too, as integer_type does.
void type_error(Decoder& d, const Json& v, std::string_view go_type, const std::string& shown_kind = {}) {
  std::string kind = shown_kind.empty() ? json_kind(v) : shown_kind;
  if (!d.struct_name.empty()) {
    d.fail(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", kind, d.struct_name,
                       d.field_name, go_type));
  } else {
    d.fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", kind, go_type));
  }
}

// Custom unmarshalers start a decoder of their own, so their inner type errors
// name a Go value rather than a record member.
struct OwnDecoder {
  // Moves the outer record name away and then clears it explicitly, since a moved-from string may
  // hold anything. The path is left alone, so errors inside still say where they are.
  explicit OwnDecoder(Decoder& d) : d_(d), saved_struct_(std::move(d.struct_name)), saved_field_(d.field_name) {
    d.struct_name.clear();
  }
  // Puts the outer names back, so that the members after this one in the enclosing record get the
  // right wording again. It runs on early returns as well.
  ~OwnDecoder() {
    d_.struct_name = std::move(saved_struct_);
    d_.field_name = std::move(saved_field_);
  }
  // Two guards restoring the same names would move them out twice, hence no copies.
  OwnDecoder(const OwnDecoder&) = delete;
  OwnDecoder& operator=(const OwnDecoder&) = delete;
  Decoder& d_;
  std::string saved_struct_;
  std::string saved_field_;
};

// Lower-cases byte by byte for name comparison. The lambda takes unsigned char because tolower is
// undefined for negative values, which bytes above 127 have where char is signed.
std::string fold(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Looks for the exact spelling first and ignores case only if that fails, as Go does:
// "Server_Port" finds "server_port". The first match wins, so in a joined table an earlier entry
// hides a later one of the same name. The result points into the given table and must not outlive
// it.
const Field* find_field(const Fields& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.name == key) {
      return &f;
    }
  }
  std::string folded = fold(key);
  for (const auto& f : fields) {
    if (fold(f.name) == folded) {
      return &f;
    }
  }
  return nullptr;
}

// A Go record: members in document order, unknown ones refused.
Json decode_record(Decoder& d, const Json& v, const std::string& go_name, const Fields& fields,
                   const std::vector<std::string_view>& excluded = {}) {
  // Null is accepted for a record and means it is absent; no error is reported.
  if (v.is_null()) {
    return nullptr;
  }
  if (!v.is_object()) {
    type_error(d, v, "option." + go_name);
    return nullptr;
  }
  Json out = Json::object();
  for (const auto& [key, value] : v.items()) {
    // Members the caller has already read, such as "type" and "tag". They are compared by exact
    // spelling, before the lookup that ignores case.
    if (std::find(excluded.begin(), excluded.end(), key) != excluded.end()) {
      continue;
    }
    // Pushed before the lookup, so that an unknown member is named in the path of its own error.
    auto step = d.key(key);
    const Field* field = find_field(fields, key);
    if (field == nullptr) {
      d.fail(fmt::format("json: unknown field \"{}\"", key));
      continue;
    }
    // Names this record and member for type errors while the member is decoded. The old values are
    // kept because records nest: without restoring them, errors in later members of the outer
    // record would name the inner one.
    std::string saved_struct = std::exchange(d.struct_name, go_name);
    std::string saved_field = std::exchange(d.field_name, field->name);
    Json decoded = field->type(d, value);
    d.struct_name = std::move(saved_struct);
    d.field_name = std::move(saved_field);
    // A null member is left out altogether, so later code can take the presence of a key as the
    // presence of a value.
    if (!decoded.is_null()) {
      // Stored under the schema's spelling, whatever the document used. If two spellings of one
      // name occur, such as "Tag_X" and "tag_x", the one visited later replaces the other.
      out[field->name] = std::move(decoded);
    }
  }
  return out;
}

// Keeps only the pointer to the table, so the table must live as long as the returned function.
// That is why the tables passed here are function-local statics; a pointer to a local or temporary
// table would dangle.
Type record(std::string go_name, const Fields* fields) {
  return [go_name = std::move(go_name), fields](Decoder& d, const Json& v) {
    return decode_record(d, v, go_name, *fields);
  };
}

Type string_type() {
  return [](Decoder& d, const Json& v) -> Json {
    // Null goes through as it is and decode_record then drops the member, so null leaves a field
    // unset without an error.
    if (v.is_null() || v.is_string()) {
      return v;
    }
    type_error(d, v, "string");
    return nullptr;
  };
}

Type bool_type() {
  return [](Decoder& d, const Json& v) -> Json {
    if (v.is_null() || v.is_boolean()) {
      return v;
    }
    type_error(d, v, "bool");
    return nullptr;
  };
}

// Go's decoder wants an integer literal that fits the field.
Type integer_type(std::string go_name, std::int64_t min, std::uint64_t max) {
  // Accepts a value only if it was written as an integer and lies within min and max. For uint16,
  // 65535 passes, while 65536, -1 and 443.0 are refused with their own text, as in "cannot
  // unmarshal number 65536". A string or an object is refused by kind alone.
  return [go_name = std::move(go_name), min, max](Decoder& d, const Json& v) -> Json {
    if (v.is_null()) {
      return nullptr;
    }
    // Unsigned must be asked first, because is_number_integer() is true for unsigned values too
    // and reading a large one as int64 would change it.
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() <= max) {
        return v;
      }
    } else if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      // The sign test comes before the cast: a negative number turned unsigned would become huge
      // and fail the upper bound, so -5 would be refused for int32.
      if (n >= min && (n < 0 || static_cast<std::uint64_t>(n) <= max)) {
        return v;
      }
    } else if (!v.is_number_float()) {
      type_error(d, v, go_name);
      return nullptr;
    }
    // Reached by integers out of range and by floating numbers. dump() shows the number in the
    // message, where json_kind would only say "number".
    type_error(d, v, go_name, "number " + v.dump());
    return nullptr;
  };
}
Type int_type() {
  // Go's int has 64 bits on 64-bit platforms. The upper bound keeps out unsigned literals above
  // the signed range.
  return integer_type("int", std::numeric_limits<std::int64_t>::min(), INT64_MAX);
}
Type int32_type() {
  return integer_type("int32", INT32_MIN, INT32_MAX);
}
Type uint8_type() {
  return integer_type("uint8", 0, UINT8_MAX);
}
Type uint16_type() {
  return integer_type("uint16", 0, UINT16_MAX);
}
Type uint32_type() {
  return integer_type("uint32", 0, UINT32_MAX);
}

// A value accepted as it stands: parts of the schema this stand-in does not model.
Type any_type() {
  return [](Decoder&, const Json& v) -> Json { return v; };
}
Type any_object() {
  // Checks only that the value is an object; its members are copied unexamined, so unknown names
  // inside raise no error.
  return [](Decoder& d, const Json& v) -> Json {
    if (v.is_null() || v.is_object()) {
      return v;
    }
    type_error(d, v, "map[string]any");
    return nullptr;
  };
}

Type array_type(std::string go_element, Type element) {
  // A strict list: a lone value is refused, unlike in listable. It starts no decoder of its own,
  // so its type error names the record member, for example "Go struct field
  // SelectorOutboundOptions.outbounds of type []string".
  return [go_element = std::move(go_element), element = std::move(element)](Decoder& d, const Json& v) -> Json {
    if (v.is_null()) {
      return nullptr;
    }
    if (!v.is_array()) {
      type_error(d, v, "[]" + go_element);
      return nullptr;
    }
    Json out = Json::array();
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto step = d.index(i);
      Json decoded = element(d, v[i]);
      // Null elements keep their place, so the positions in the output match those in the
      // document. check_tags relies on this, as it names untagged entries by position.
      out.push_back(decoded.is_null() ? Json() : std::move(decoded));
    }
    return out;
  };
}

// badoption.Listable: one value or a list of them.
Type listable(std::string go_element, Type element) {
  return [go_element = std::move(go_element), element = std::move(element)](Decoder& d, const Json& v) -> Json {
    // Cleared for the whole list, so elements decoded by string_type and the like report a "Go
    // value" rather than the member of the enclosing record.
    OwnDecoder own(d);
    if (v.is_null()) {
      return nullptr;
    }
    // A lone value becomes a list of one, so later code sees only lists: "h2" is stored as ["h2"].
    // An error here carries no index in its path.
    if (!v.is_array()) {
      Json decoded = element(d, v);
      if (decoded.is_null()) {
        return nullptr;
      }
      // Json::array wraps the value even if it is a list itself, as bytes_type returns one; the
      // result is then a list inside a list.
      return Json::array({decoded});
    }
    Json out = Json::array();
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto step = d.index(i);
      Json decoded = element(d, v[i]);
      // Null elements are dropped here, so positions may shift: ["a", null, "b"] becomes ["a",
      // "b"]. array_type keeps them.
      if (!decoded.is_null()) {
        out.push_back(std::move(decoded));
      }
    }
    return out;
  };
}
Type listable_string() {
  return listable("string", string_type());
}

Type duration_type() {
  return [](Decoder& d, const Json& v) -> Json {
    OwnDecoder own(d);
    if (v.is_null()) {
      return nullptr;
    }
    if (!v.is_string()) {
      type_error(d, v, "string");
      return nullptr;
    }
    auto parsed = parse_duration(v.get<std::string>());
    // The parser's own message is passed on and only gains the path in front.
    if (!parsed) {
      d.fail(parsed.error);
      return nullptr;
    }
    // The output holds a plain count in place of the text, so later code does not parse durations
    // again.
    return parsed.value->count();
  };
}

// The engine's UDP time-outs also take a number of seconds.
Type udp_timeout_type() {
  return [](Decoder& d, const Json& v) -> Json {
    // The number is handled before duration_type, which takes text only. A fractional number such
    // as 1.5 is no integer, so it goes on to duration_type and is refused there as not being a
    // string.
    if (v.is_number_integer() || v.is_number_unsigned()) {
      // Seconds to nanoseconds: 300 is stored as 300000000000.
      return v.get<std::int64_t>() * 1'000'000'000LL;
    }
    return duration_type()(d, v);
  };
}

Type addr_type() {
  return [](Decoder& d, const Json& v) -> Json {
    OwnDecoder own(d);
    if (v.is_null()) {
      return nullptr;
    }
    if (!v.is_string()) {
      type_error(d, v, "string");
      return nullptr;
    }
    auto parsed = parse_addr(v.get<std::string>());
    if (!parsed) {
      d.fail(parsed.error);
      return nullptr;
    }
    // The address is parsed only to check it; the output keeps the text as it was written.
    return v;
  };
}

Type prefix_type() {
  // Starts no decoder of its own, because its uses in the tables below sit inside listable, which
  // has already cleared the record name. Used directly as a member's type, it would name the
  // record in its type errors.
  return [](Decoder& d, const Json& v) -> Json {
    if (v.is_null()) {
      return nullptr;
    }
    if (!v.is_string()) {
      type_error(d, v, "string");
      return nullptr;
    }
    auto parsed = parse_prefix(v.get<std::string>());
    if (!parsed) {
      d.fail(parsed.error);
      return nullptr;
    }
    return v;
  };
}

// An address or a prefix (client_subnet).
Type prefixable_type() {
  return [](Decoder& d, const Json& v) -> Json {
    OwnDecoder own(d);
    if (v.is_null()) {
      return nullptr;
    }
    if (!v.is_string()) {
      type_error(d, v, "string");
      return nullptr;
    }
    const auto& text = v.get_ref<const std::string&>();
    if (text.find('/') == std::string::npos) {
      auto parsed = parse_addr(text);
      if (!parsed) {
        d.fail(parsed.error);
        return nullptr;
      }
      return v;
    }
    auto parsed = parse_prefix(text);
    if (!parsed) {
      d.fail(parsed.error);
      return nullptr;
    }
    return v;
  };
}

Type enum_type(std::vector<std::string> values, std::string message) {
  // Accepts only the listed texts, compared with their case. The message is a prefix that must end
  // in its own separator, as the refused text is appended directly: "unknown domain strategy: "
  // and "ipv5" give "unknown domain strategy: ipv5".
  return [values = std::move(values), message = std::move(message)](Decoder& d, const Json& v) -> Json {
    OwnDecoder own(d);
    if (v.is_null()) {
      return nullptr;
    }
    if (!v.is_string()) {
      type_error(d, v, "string");
      return nullptr;
    }
    if (std::find(values.begin(), values.end(), v.get<std::string>()) == values.end()) {
      d.fail(message + v.get<std::string>());
      return nullptr;
    }
    return v;
  };
}

Type domain_strategy_type() {
  // The empty text is listed on purpose, so that an explicitly empty strategy is valid; without
  // it, "" would be refused as unknown.
  return enum_type({"", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}, "unknown domain strategy: ");
}

Type network_list_type() {
  // The lone or listed form comes from listable; the inner function sees one name at a time and
  // takes exactly "tcp" or "udp".
  return listable("string", [](Decoder& d, const Json& v) -> Json {
    if (!v.is_string()) {
      type_error(d, v, "string");
      return nullptr;
    }
    const auto& name = v.get_ref<const std::string&>();
    if (name != "tcp" && name != "udp") {
      d.fail("unknown network: " + name);
      return nullptr;
    }
    return v;
  });
}

// A netfilter mark: a number, or a text in any base Go's ParseUint(s, 0) reads.
Type fwmark_type() {
  return [](Decoder& d, const Json& v) -> Json {
    OwnDecoder own(d);
    if (v.is_null()) {
      return nullptr;
    }
    if (v.is_string()) {
      const auto& text = v.get_ref<const std::string&>();
      try {
        std::size_t used = 0;
        // Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "16" is 16. The
        // stored value is the number, so text and number forms look the same afterwards.
        auto value = std::stoull(text, &used, 0);
        // stoull stops quietly at the first character it cannot use, so "12ab" would pass as 12 if
        // the used length were not compared. The second test refuses values that need more than 32
        // bits, such as "4294967296".
        if (used == text.size() && value <= UINT32_MAX) {
          return value;
        }
      } catch (const std::exception&) {
      }
      // Text without digits and text too large for stoull arrive here through the empty catch, and
      // partly read or over-long values by falling out of the test above; all of them get this one
      // message.
      d.fail(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text));
      return nullptr;
    }
    return uint32_type()(d, v);
  };
}

// A list of bytes: a base64 text or a list of numbers, as Go reads []uint8.
Type bytes_type() {
  return [](Decoder& d, const Json& v) -> Json {
    if (v.is_null()) {
      return nullptr;
    }
    if (v.is_string()) {
      auto bytes = base64_decode(v.get<std::string>(), Base64Alphabet::StdPadded);
      if (!bytes) {
        d.fail("illegal base64 data at input byte 0");
        return nullptr;
      }
      // Decoded text is stored as a list of numbers, the form a numeric list has already, so
      // "AQID" and [1, 2, 3] give the same output.
      Json out = Json::array();
      for (unsigned char c : *bytes) {
        out.push_back(c);
      }
      return out;
    }
    // No own decoder is started, so a wrong kind in a direct member such as "reserved" names the
    // record, while inside listable it names a Go value.
    return array_type("uint8", uint8_type())(d, v);
  };
}

Type removed_field(std::string message) {
  return [message = std::move(message)](Decoder& d, const Json& v) -> Json {
    // Null is the one value that passes; an empty text or a zero still counts as using the removed
    // member and fails.
    if (!v.is_null()) {
      d.fail(message);
    }
    return nullptr;
  };
}

// --- Shared records ---------------------------------------------------------

const Fields& domain_resolver_fields() {
  static const Fields f = {
      {"server", string_type()},      {"strategy", domain_strategy_type()}, {"disable_cache", bool_type()},
      {"rewrite_ttl", uint32_type()}, {"client_subnet", prefixable_type()},
  };
  return f;
}

// A DNS server tag, or the record naming one with options.
Type domain_resolver_type() {
  return [](Decoder& d, const Json& v) -> Json {
    OwnDecoder own(d);
    if (v.is_null()) {
      return nullptr;
    }
    if (v.is_string()) {
      if (v.get<std::string>().empty()) {
        // An empty tag means no resolver: the member vanishes from the output and is no error,
        // unlike a record whose server is empty.
        return nullptr;
      }
      // The short form is widened into the record form, so "local" is stored as {"server":
      // "local"} and later code handles one shape.
      return Json{{"server", v}};
    }
    Json out = decode_record(d, v, "DomainResolveOptions", domain_resolver_fields());
    // decode_record gives null for a value of the wrong kind and has then already reported it. A
    // record with a missing, null or empty server is caught here, since null members were dropped.
    if (out.is_object() && out.value("server", "").empty()) {
      d.fail("empty domain_resolver.server");
      return nullptr;
    }
    return out;
  };
}

Fields dial_fields() {
  // Returned by value, as it is a building block that join copies into the tables of outbounds,
  // endpoints and DNS servers. A member added here is accepted by each table that includes it, and
  // by the "direct" rule action.
  return {
      {"detour", string_type()},
      {"bind_interface", string_type()},
      {"inet4_bind_address", addr_type()},
      {"inet6_bind_address", addr_type()},
      {"bind_address_no_port", bool_type()},
      {"protect_path", string_type()},
      {"routing_mark", fwmark_type()},
      {"reuse_addr", bool_type()},
      {"netns", string_type()},
      {"connect_timeout", duration_type()},
      {"tcp_fast_open", bool_type()},
      {"tcp_multi_path", bool_type()},
      {"disable_tcp_keep_alive", bool_type()},
      {"tcp_keep_alive", duration_type()},
      {"tcp_keep_alive_interval", duration_type()},
      {"udp_fragment", bool_type()},
      {"domain_resolver", domain_resolver_type()},
      {"network_strategy", enum_type({"", "default", "hybrid", "fallback"}, "unknown network strategy: ")},
      {"network_type", listable_string()},
      {"fallback_network_type", listable_string()},
      {"fallback_delay", duration_type()},
      {"domain_strategy", domain_strategy_type()},
  };
}

Fields server_fields() {
  return {{"server", string_type()}, {"server_port", uint16_type()}};
}

Fields listen_fields() {
  // Shared by the mixed and tun inbounds. "udp_timeout" also takes a number of seconds here,
  // whereas the other durations in this list must be text.
  return {
      {"listen", addr_type()},
      {"listen_port", uint16_type()},
      {"bind_interface", string_type()},
      {"routing_mark", fwmark_type()},
      {"reuse_addr", bool_type()},
      {"netns", string_type()},
      {"disable_tcp_keep_alive", bool_type()},
      {"tcp_keep_alive", duration_type()},
      {"tcp_keep_alive_interval", duration_type()},
      {"tcp_fast_open", bool_type()},
      {"tcp_multi_path", bool_type()},
      {"udp_fragment", bool_type()},
      {"udp_timeout", udp_timeout_type()},
      {"detour", string_type()},
      {"proxy_protocol", bool_type()},
      {"proxy_protocol_accept_no_header", bool_type()},
      // Legacy inbound fields: still read, no longer used.
      {"sniff", bool_type()},
      {"sniff_override_destination", bool_type()},
      {"sniff_timeout", duration_type()},
      {"domain_strategy", domain_strategy_type()},
      {"udp_disable_domain_unmapping", bool_type()},
  };
}

Fields join(std::initializer_list<Fields> parts) {
  // Joins the parts in order without removing repeated names. find_field returns the first match,
  // so put a part that must win before the others.
  Fields out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Type http_headers_type() {
  return [](Decoder& d, const Json& v) -> Json {
    if (v.is_null()) {
      return nullptr;
    }
    if (!v.is_object()) {
      type_error(d, v, "badoption.HTTPHeader");
      return nullptr;
    }
    Json out = Json::object();
    // Header names are free, so there is no table and no unknown name; each is stored with the
    // spelling it has in the document.
    for (const auto& [name, value] : v.items()) {
      auto step = d.key(name);
      Json decoded = listable_string()(d, value);
      // A null header stays as an empty list instead of disappearing as record members do:
      // {"Host": null} becomes {"Host": []}.
      out[name] = decoded.is_null() ? Json::array() : decoded;
    }
    return out;
  };
}

const Fields& utls_fields() {
  static const Fields f = {{"enabled", bool_type()}, {"fingerprint", string_type()}};
  return f;
}
const Fields& reality_fields() {
  static const Fields f = {{"enabled", bool_type()}, {"public_key", string_type()}, {"short_id", string_type()}};
  return f;
}
const Fields& ech_fields() {
  static const Fields f = {
      {"enabled", bool_type()},
      {"config", listable_string()},
      {"config_path", string_type()},
      {"query_server_name", string_type()},
      {"pq_signature_schemes_enabled", bool_type()},
      {"dynamic_record_sizing_disabled", bool_type()},
  };
  return f;
}

Type curve_list_type() {
  return listable("option.CurvePreference", [](Decoder& d, const Json& v) -> Json {
    if (!v.is_string()) {
      type_error(d, v, "string");
      return nullptr;
    }
    static const std::vector<std::string> curves = {"p256", "p384", "p521", "x25519", "x25519mlkem768"};
    // Compared without regard to case but stored as written: "X25519" is accepted and stays
    // "X25519", so code reading the output must ignore case too.
    if (std::find(curves.begin(), curves.end(), fold(v.get<std::string>())) == curves.end()) {
      d.fail("unknown curve name: " + v.get<std::string>());
      return nullptr;
    }
    return v;
  });
}

const Fields& outbound_tls_fields() {
  // "certificate_public_key_sha256" nests two kinds of list. listable reads an outer array as
  // several hashes, so a single hash given as numbers needs its own brackets, [[1, 2]]; the flat
  // [1, 2] is read as two hashes and refused.
  static const Fields f = {
      {"enabled", bool_type()},
      {"disable_sni", bool_type()},
      {"server_name", string_type()},
      {"insecure", bool_type()},
      {"alpn", listable_string()},
      {"min_version", string_type()},
      {"max_version", string_type()},
      {"cipher_suites", listable_string()},
      {"curve_preferences", curve_list_type()},
      {"certificate", listable_string()},
      {"certificate_path", string_type()},
      {"certificate_public_key_sha256", listable("[]uint8", bytes_type())},
      {"client_certificate", listable_string()},
      {"client_certificate_path", string_type()},
      {"client_key", listable_string()},
      {"client_key_path", string_type()},
      {"fragment", bool_type()},
      {"fragment_fallback_delay", duration_type()},
      {"record_fragment", bool_type()},
      {"kernel_tx", bool_type()},
      {"kernel_rx", bool_type()},
      {"ech", record("OutboundECHOptions", &ech_fields())},
      {"utls", record("OutboundUTLSOptions", &utls_fields())},
      {"reality", record("OutboundRealityOptions", &reality_fields())},
  };
  return f;
}
Type outbound_tls() {
  return record("OutboundTLSOptions", &outbound_tls_fields());
}

const Fields& brutal_fields() {
  static const Fields f = {{"enabled", bool_type()}, {"up_mbps", int_type()}, {"down_mbps", int_type()}};
  return f;
}
const Fields& multiplex_fields() {
  static const Fields f = {
      {"enabled", bool_type()},
      {"protocol", string_type()},
      {"max_connections", int_type()},
      {"min_streams", int_type()},
      {"max_streams", int_type()},
      {"padding", bool_type()},
      {"brutal", record("BrutalOptions", &brutal_fields())},
  };
  return f;
}
Type multiplex() {
  return record("OutboundMultiplexOptions", &multiplex_fields());
}

// --- Transports -------------------------------------------------------------

const std::map<std::string, std::pair<std::string, Fields>>& transport_types() {
  // Maps the transport's "type" to the Go record name for error texts and the members it allows.
  // An empty table, as for "quic", means that any non-excluded member is unknown. The map is not
  // changed after it is built, so references into it stay valid.
  static const std::map<std::string, std::pair<std::string, Fields>> types = {
      {"http",
       {"V2RayHTTPOptions",
        {{"host", listable_string()},
         {"path", string_type()},
         {"method", string_type()},
         {"headers", http_headers_type()},
         {"idle_timeout", duration_type()},
         {"ping_timeout", duration_type()}}}},
      {"ws",
       {"V2RayWebsocketOptions",
        {{"path", string_type()},
         {"headers", http_headers_type()},
         {"max_early_data", uint32_type()},
         {"early_data_header_name", string_type()}}}},
      {"quic", {"V2RayQUICOptions", {}}},
      {"grpc",
       {"V2RayGRPCOptions",
        {{"service_name", string_type()},
         {"idle_timeout", duration_type()},
         {"ping_timeout", duration_type()},
         {"permit_without_stream", bool_type()}}}},
      {"httpupgrade",
       {"V2RayHTTPUpgradeOptions",
        {{"host", string_type()}, {"path", string_type()}, {"headers", http_headers_type()}}}},
  };
  return types;
}

// Reads the "type" member of a tagged record the way the first, lenient pass
// of the engine's decoders does; nullopt after an error.
std::optional<std::string> read_kind(Decoder& d, const Json& v, const std::string& go_outer, bool& present) {
  // Callers must hold an OwnDecoder, because the error branch ends by clearing struct_name instead
  // of restoring it. A missing or null type yields an empty text, which the caller judges; nullopt
  // means that the error is already recorded.
  present = false;
  for (const auto& [key, value] : v.items()) {
    if (fold(key) != "type") {
      continue;
    }
    present = true;
    if (value.is_null()) {
      return std::string();
    }
    if (!value.is_string()) {
      // The path element is pushed only for the error, giving for example "transport.type: json:
      // cannot unmarshal number into Go struct field _V2RayTransportOptions.type of type string".
      auto step = d.key(key);
      d.struct_name = go_outer;
      d.field_name = "type";
      type_error(d, value, "string");
      d.struct_name.clear();
      return std::nullopt;
    }
    return value.get<std::string>();
  }
  return std::string();
}

Type transport_type() {
  return [](Decoder& d, const Json& v) -> Json {
    OwnDecoder own(d);
    if (v.is_null()) {
      return nullptr;
    }
    if (!v.is_object()) {
      type_error(d, v, "option._V2RayTransportOptions");
      return nullptr;
    }
    bool present = false;
    auto kind = read_kind(d, v, "_V2RayTransportOptions", present);
    if (!kind) {
      return nullptr;
    }
    // A missing or null type is looked up as an empty text, which has no entry, so an empty
    // transport object is refused as an unknown type.
    auto found = transport_types().find(*kind);
    if (found == transport_types().end()) {
      d.fail("unknown transport type: " + *kind);
      return nullptr;
    }
    Json out = decode_record(d, v, found->second.first, found->second.second, {"type"});
    if (!out.is_object()) {
      return nullptr;
    }
    // The excluded "type" is put back, first, and the decoded members are merged after it.
    Json typed = {{"type", *kind}};
    typed.update(out);
    return typed;
  };
}

// --- Outbounds --------------------------------------------------------------

Type uot_type() {
  static const Fields f = {{"enabled", bool_type()}, {"version", uint8_type()}};
  return [](Decoder& d, const Json& v) -> Json {
    // The short form: true becomes {"enabled": true}. It is taken before the record decoder, which
    // would refuse a boolean.
    if (v.is_boolean()) {
      return Json{{"enabled", v}};
    }
    OwnDecoder own(d);
    return decode_record(d, v, "_UDPOverTCPOptions", f);
  };
}

Type hysteria2_obfs() {
  // "type" is an ordinary member here, since this record's members do not depend on it; an unknown
  // obfs type is therefore not refused at this stage.
  static const Fields f = {{"type", string_type()}, {"password", string_type()}};
  return record("Hysteria2Obfs", &f);
}

// What decoding needs to know about one outbound type. If modelled is false, the name and table
// are empty and the members are copied without a check.
struct OutboundKind {
  std::string go_name;
  Fields fields;
  bool modelled = true;
};

const std::map<std::string, OutboundKind>& outbound_kinds() {
  static const std::map<std::string, OutboundKind> kinds = [] {
    // Built once, at the first lookup. outbound_type hands out pointers to the tables inside,
    // which stay valid because the map is static and is not changed later.
    std::map<std::string, OutboundKind> k;
    k["direct"] = {"DirectOutboundOptions",
                   join({dial_fields(),
                         {{"override_address", removed_field("destination override fields in direct outbound are "
                                                             "deprecated in sing-box 1.11.0 and removed in sing-box "
                                                             "1.13.0, use route options instead")},
                          {"override_port", removed_field("destination override fields in direct outbound are "
                                                          "deprecated in sing-box 1.11.0 and removed in sing-box "
                                                          "1.13.0, use route options instead")},
                          {"proxy_protocol", uint8_type()}}})};
    // No members of its own: anything besides "type" and "tag" is an unknown field, the dial
    // members included.
    k["block"] = {"StubOptions", {}};
    k["vmess"] = {"VMessOutboundOptions", join({dial_fields(),
                                                server_fields(),
                                                {{"uuid", string_type()},
                                                 {"security", string_type()},
                                                 {"alter_id", int_type()},
                                                 {"global_padding", bool_type()},
                                                 {"authenticated_length", bool_type()},
                                                 {"network", network_list_type()},
                                                 {"tls", outbound_tls()},
                                                 {"packet_encoding", string_type()},
                                                 {"multiplex", multiplex()},
                                                 {"transport", transport_type()}}})};
    k["vless"] = {"VLESSOutboundOptions", join({dial_fields(),
                                                server_fields(),
                                                {{"uuid", string_type()},
                                                 {"flow", string_type()},
                                                 {"network", network_list_type()},
                                                 {"tls", outbound_tls()},
                                                 {"multiplex", multiplex()},
                                                 {"transport", transport_type()},
                                                 {"packet_encoding", string_type()}}})};
    k["trojan"] = {"TrojanOutboundOptions", join({dial_fields(),
                                                  server_fields(),
                                                  {{"password", string_type()},
                                                   {"network", network_list_type()},
                                                   {"tls", outbound_tls()},
                                                   {"multiplex", multiplex()},
                                                   {"transport", transport_type()}}})};
    k["shadowsocks"] = {"ShadowsocksOutboundOptions", join({dial_fields(),
                                                            server_fields(),
                                                            {{"method", string_type()},
                                                             {"password", string_type()},
                                                             {"plugin", string_type()},
                                                             {"plugin_opts", string_type()},
                                                             {"network", network_list_type()},
                                                             {"udp_over_tcp", uot_type()},
                                                             {"multiplex", multiplex()}}})};
    k["hysteria2"] = {"Hysteria2OutboundOptions", join({dial_fields(),
                                                        server_fields(),
                                                        {{"server_ports", listable_string()},
                                                         {"hop_interval", duration_type()},
                                                         {"up_mbps", int_type()},
                                                         {"down_mbps", int_type()},
                                                         {"obfs", hysteria2_obfs()},
                                                         {"password", string_type()},
                                                         {"network", network_list_type()},
                                                         {"tls", outbound_tls()},
                                                         {"brutal_debug", bool_type()}}})};
    // The group types take no dial or server members. "outbounds" is a strict list, so a single
    // tag must still stand in brackets; whether the tags exist is not checked here.
    k["selector"] = {"SelectorOutboundOptions",
                     {{"outbounds", array_type("string", string_type())},
                      {"default", string_type()},
                      {"interrupt_exist_connections", bool_type()}}};
    k["urltest"] = {"URLTestOutboundOptions",
                    {{"outbounds", array_type("string", string_type())},
                     {"url", string_type()},
                     {"interval", duration_type()},
                     {"tolerance", uint16_type()},
                     {"idle_timeout", duration_type()},
                     {"interrupt_exist_connections", bool_type()}}};
    // Registered in the engine, never written by the application: read, not checked.
    for (const char* name : {"socks", "http", "naive", "tor", "ssh", "shadowtls", "anytls", "hysteria", "tuic",
                             "wireguard", "shadowsocksr"}) {
      k[name] = {"", {}, false};
    }
    return k;
  }();
  return kinds;
}

// A record with a "type" and a "tag" whose other members depend on the type
// (outbounds, inbounds, endpoints, DNS servers).
template <typename Lookup>
Json decode_tagged(Decoder& d, const Json& v, const std::string& go_outer, const std::string& what, Lookup lookup) {
  // Type and tag are read before the rest, so their errors come first: with a numeric tag and an
  // unknown type, the message is about the tag.
  OwnDecoder own(d);
  if (v.is_null()) {
    return nullptr;
  }
  if (!v.is_object()) {
    type_error(d, v, "option." + go_outer);
    return nullptr;
  }
  bool present = false;
  auto kind = read_kind(d, v, go_outer, present);
  if (!kind) {
    return nullptr;
  }
  Json tag;
  // A separate pass, because the tag must be known to be a text before the type is looked up. The
  // output thus holds either a string tag or none, which tag_or_index depends on.
  for (const auto& [key, value] : v.items()) {
    if (fold(key) == "tag") {
      if (!value.is_null() && !value.is_string()) {
        auto step = d.key(key);
        d.struct_name = go_outer;
        d.field_name = "tag";
        type_error(d, value, "string");
        d.struct_name.clear();
        return nullptr;
      }
      tag = value;
    }
  }
  Json out = {{"type", *kind}};
  if (tag.is_string()) {
    out["tag"] = tag;
  }
  // The lookup has three answers: nullopt when it has already reported an error, a null table for
  // a known type whose members are not modelled, and otherwise the record name and the table to
  // check against.
  auto fields = lookup(*kind, present);
  if (!fields) {
    return nullptr;
  }
  if (fields->second == nullptr) {
    // Not modelled: keep the members as they are.
    for (const auto& [key, value] : v.items()) {
      if (key != "type" && key != "tag") {
        out[key] = value;
      }
    }
    // Tells later code that these members are raw: neither checked nor normalised, so a lone value
    // has not become a list and durations are still as written.
    out["$unmodelled"] = true;
    return out;
  }
  // "type" and "tag" are left out because the member tables do not list them, and they would
  // otherwise be refused as unknown fields.
  Json rest = decode_record(d, v, fields->first, *fields->second, {"type", "tag"});
  if (!rest.is_object()) {
    return nullptr;
  }
  out.update(rest);
  (void)what;
  return out;
}

using KindFields = std::optional<std::pair<std::string, const Fields*>>;

Type outbound_type() {
  return [](Decoder& d, const Json& v) -> Json {
    return decode_tagged(d, v, "_Outbound", "outbound", [&d](const std::string& kind, bool) -> KindFields {
      // Handled before the table so that the removed type gets its own message instead of "unknown
      // outbound type".
      if (kind == "dns") {
        d.fail(
            "dns outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, use rule actions instead");
        return std::nullopt;
      }
      auto found = outbound_kinds().find(kind);
      // An outbound without a type ends here with an empty kind, as there is no default outbound
      // type.
      if (found == outbound_kinds().end()) {
        d.fail("unknown outbound type: " + kind);
        return std::nullopt;
      }
      // The null table makes decode_tagged copy the members and mark the record as unmodelled.
      if (!found->second.modelled) {
        return std::make_pair(std::string(), nullptr);
      }
      return std::make_pair(found->second.go_name, &found->second.fields);
    });
  };
}

// --- Inbounds and endpoints -------------------------------------------------

const Fields& mixed_fields() {
  // Static, like the table below, because record() keeps its address for as long as the function
  // exists.
  static const Fields user = {{"username", string_type()}, {"password", string_type()}};
  static const Fields f = join({listen_fields(),
                                {{"users", array_type("auth.User", record("User", &user))},
                                 {"set_system_proxy", bool_type()},
                                 {"domain_resolver", domain_resolver_type()},
                                 {"tls", any_object()}}});
  return f;
}

const Fields& tun_fields() {
  static const Fields platform = {{"http_proxy", any_object()}};
  // Includes the listen members, so "listen_port" or "sniff" in a tun inbound is not an unknown
  // field. Address members are lists of prefixes in text form, and a lone prefix is widened to a
  // list.
  static const Fields f = join({listen_fields(),
                                {{"interface_name", string_type()},
                                 {"address", listable("netip.Prefix", prefix_type())},
                                 {"mtu", uint32_type()},
                                 {"auto_route", bool_type()},
                                 {"iproute2_table_index", int_type()},
                                 {"iproute2_rule_index", int_type()},
                                 {"auto_redirect", bool_type()},
                                 {"auto_redirect_input_mark", fwmark_type()},
                                 {"auto_redirect_output_mark", fwmark_type()},
                                 {"auto_redirect_reset_mark", fwmark_type()},
                                 {"auto_redirect_nfqueue", uint16_type()},
                                 {"exclude_mptcp", bool_type()},
                                 {"auto_redirect_iproute2_fallback_rule_index", int_type()},
                                 {"loopback_address", listable("netip.Addr", addr_type())},
                                 {"strict_route", bool_type()},
                                 {"route_address", listable("netip.Prefix", prefix_type())},
                                 {"route_address_set", listable_string()},
                                 {"route_exclude_address", listable("netip.Prefix", prefix_type())},
                                 {"route_exclude_address_set", listable_string()},
                                 {"include_interface", listable_string()},
                                 {"exclude_interface", listable_string()},
                                 {"include_uid", listable("uint32", uint32_type())},
                                 {"include_uid_range", listable_string()},
                                 {"exclude_uid", listable("uint32", uint32_type())},
                                 {"exclude_uid_range", listable_string()},
                                 {"include_android_user", listable("int", int_type())},
                                 {"include_package", listable_string()},
                                 {"exclude_package", listable_string()},
                                 {"endpoint_independent_nat", bool_type()},
                                 {"stack", string_type()},
                                 {"platform", record("TunPlatformOptions", &platform)},
                                 {"gso", bool_type()},
                                 // Removed at construction, still read.
                                 {"inet4_address", listable("netip.Prefix", prefix_type())},
                                 {"inet6_address", listable("netip.Prefix", prefix_type())},
                                 {"inet4_route_address", listable("netip.Prefix", prefix_type())},
                                 {"inet6_route_address", listable("netip.Prefix", prefix_type())},
                                 {"inet4_route_exclude_address", listable("netip.Prefix", prefix_type())},
                                 {"inet6_route_exclude_address", listable("netip.Prefix", prefix_type())}}});
  return f;
}

Type inbound_type() {
  return [](Decoder& d, const Json& v) -> Json {
    return decode_tagged(d, v, "_Inbound", "inbound", [&d](const std::string& kind, bool) -> KindFields {
      if (kind == "mixed") {
        return std::make_pair(std::string("HTTPMixedInboundOptions"), &mixed_fields());
      }
      if (kind == "tun") {
        return std::make_pair(std::string("TunInboundOptions"), &tun_fields());
      }
      static const std::vector<std::string> others = {"direct", "socks", "http",     "shadowsocks", "vmess",
                                                      "trojan", "naive", "hysteria", "shadowtls",   "hysteria2",
                                                      "anytls", "vless", "tuic",     "redirect",    "tproxy"};
      // Known types without a table: the record is accepted and copied. Only names outside both
      // groups are an error.
      if (std::find(others.begin(), others.end(), kind) != others.end()) {
        return std::make_pair(std::string(), nullptr);
      }
      d.fail("unknown inbound type: " + kind);
      return std::nullopt;
    });
  };
}

const Fields& wireguard_peer_fields() {
  static const Fields f = {
      {"address", string_type()},
      {"port", uint16_type()},
      {"public_key", string_type()},
      {"pre_shared_key", string_type()},
      {"allowed_ips", listable("netip.Prefix", prefix_type())},
      {"persistent_keepalive_interval", uint16_type()},
      {"reserved", bytes_type()},
  };
  return f;
}

const Fields& wireguard_fields() {
  // The dial members stand beside the tunnel's own. "peers" is a strict list of records, while
  // "address" may be a lone prefix.
  static const Fields f =
      join({dial_fields(),
            {{"system", bool_type()},
             {"name", string_type()},
             {"mtu", uint32_type()},
             {"address", listable("netip.Prefix", prefix_type())},
             {"private_key", string_type()},
             {"listen_port", uint16_type()},
             {"peers", array_type("option.WireGuardPeer", record("WireGuardPeer", &wireguard_peer_fields()))},
             {"udp_timeout", udp_timeout_type()},
             {"workers", int_type()}}});
  return f;
}

Type endpoint_type() {
  return [](Decoder& d, const Json& v) -> Json {
    return decode_tagged(d, v, "_Endpoint", "endpoint", [&d](const std::string& kind, bool) -> KindFields {
      if (kind == "wireguard") {
        return std::make_pair(std::string("WireGuardEndpointOptions"), &wireguard_fields());
      }
      // A known type without a table, copied unchecked like the unmodelled outbounds.
      if (kind == "tailscale") {
        return std::make_pair(std::string(), nullptr);
      }
      d.fail("unknown endpoint type: " + kind);
      return std::nullopt;
    });
  };
}

// --- DNS --------------------------------------------------------------------

const Fields& legacy_dns_server_fields() {
  static const Fields f = {
      {"address", string_type()},
      {"address_resolver", string_type()},
      {"address_strategy", domain_strategy_type()},
      {"strategy", domain_strategy_type()},
      {"detour", string_type()},
      {"client_subnet", prefixable_type()},
  };
  return f;
}
const Fields& udp_dns_server_fields() {
  static const Fields f = join({dial_fields(), {{"server", string_type()}, {"server_port", uint16_type()}}});
  return f;
}
const Fields& https_dns_server_fields() {
  static const Fields f = join({dial_fields(),
                                {{"server", string_type()},
                                 {"server_port", uint16_type()},
                                 {"path", string_type()},
                                 {"method", string_type()},
                                 {"headers", http_headers_type()},
                                 {"tls", outbound_tls()}}});
  return f;
}

Type dns_server_type() {
  return [](Decoder& d, const Json& v) -> Json {
    return decode_tagged(d, v, "_DNSServerOptions", "DNS server", [&d](const std::string& kind, bool) -> KindFields {
      // Unlike outbounds and inbounds, a DNS server may omit its type; it is then read with the
      // legacy table. The output keeps the type as found, so such a record carries an empty
      // "type".
      if (kind.empty() || kind == "legacy") {
        return std::make_pair(std::string("LegacyDNSServerOptions"), &legacy_dns_server_fields());
      }
      if (kind == "udp") {
        return std::make_pair(std::string("RemoteDNSServerOptions"), &udp_dns_server_fields());
      }
      if (kind == "https") {
        return std::make_pair(std::string("RemoteHTTPSDNSServerOptions"), &https_dns_server_fields());
      }
      static const std::vector<std::string> others = {"local", "hosts", "tcp",    "tls",       "quic",
                                                      "h3",    "dhcp",  "fakeip", "tailscale", "resolved"};
      if (std::find(others.begin(), others.end(), kind) != others.end()) {
        return std::make_pair(std::string(), nullptr);
      }
      d.fail("unknown DNS server type: " + kind);
      return std::nullopt;
    });
  };
}

// --- Rules ------------------------------------------------------------------

Fields route_rule_match_fields() {
  // Conditions only; the members of the action come from route_actions and are appended by
  // decode_rule. "outbound" is therefore not here, and is accepted in a route rule only when the
  // action has it.
  return {
      {"inbound", listable_string()},
      {"ip_version", int_type()},
      {"network", listable_string()},
      {"auth_user", listable_string()},
      {"protocol", listable_string()},
      {"client", listable_string()},
      {"domain", listable_string()},
      {"domain_suffix", listable_string()},
      {"domain_keyword", listable_string()},
      {"domain_regex", listable_string()},
      {"geosite", listable_string()},
      {"source_geoip", listable_string()},
      {"geoip", listable_string()},
      {"source_ip_cidr", listable_string()},
      {"source_ip_is_private", bool_type()},
      {"ip_cidr", listable_string()},
      {"ip_is_private", bool_type()},
      {"source_port", listable("uint16", uint16_type())},
      {"source_port_range", listable_string()},
      {"port", listable("uint16", uint16_type())},
      {"port_range", listable_string()},
      {"process_name", listable_string()},
      {"process_path", listable_string()},
      {"process_path_regex", listable_string()},
      {"package_name", listable_string()},
      {"user", listable_string()},
      {"user_id", listable("int32", int32_type())},
      {"clash_mode", string_type()},
      {"network_type", listable_string()},
      {"network_is_expensive", bool_type()},
      {"network_is_constrained", bool_type()},
      {"wifi_ssid", listable_string()},
      {"wifi_bssid", listable_string()},
      {"interface_address", any_object()},
      {"network_interface_address", any_object()},
      {"default_interface_address", listable_string()},
      {"preferred_by", listable_string()},
      {"rule_set", listable_string()},
      {"rule_set_ip_cidr_match_source", bool_type()},
      {"rule_set_ipcidr_match_source", bool_type()},
      {"invert", bool_type()},
  };
}

Fields route_options_fields() {
  // Here "udp_timeout" is a plain duration and must be text, unlike the inbound member of the same
  // name, which also takes a number of seconds.
  return {
      {"override_address", string_type()},
      {"override_port", uint16_type()},
      {"network_strategy", enum_type({"", "default", "hybrid", "fallback"}, "unknown network strategy: ")},
      {"fallback_delay", duration_type()},
      {"udp_disable_domain_unmapping", bool_type()},
      {"udp_connect", bool_type()},
      {"udp_timeout", duration_type()},
      {"tls_fragment", bool_type()},
      {"tls_fragment_fallback_delay", duration_type()},
      {"tls_record_fragment", bool_type()},
  };
}

const std::map<std::string, Fields>& route_actions() {
  // For each action, the members a rule may carry beyond its conditions. An action missing from
  // the map is refused, so even one without members, such as "hijack-dns", needs its empty entry.
  static const std::map<std::string, Fields> actions = [] {
    std::map<std::string, Fields> a;
    a["route"] = join({{{"outbound", string_type()}}, route_options_fields()});
    a["route-options"] = route_options_fields();
    a["direct"] = dial_fields();
    a["bypass"] = join({{{"outbound", string_type()}}, route_options_fields()});
    a["reject"] = {{"method", enum_type({"", "default", "drop", "reply"}, "unknown reject method: ")},
                   {"no_drop", bool_type()}};
    a["hijack-dns"] = {};
    a["sniff"] = {{"sniffer", listable_string()}, {"timeout", duration_type()}};
    a["resolve"] = {{"server", string_type()},
                    {"strategy", domain_strategy_type()},
                    {"disable_cache", bool_type()},
                    {"rewrite_ttl", uint32_type()},
                    {"client_subnet", prefixable_type()}};
    return a;
  }();
  return actions;
}

Fields dns_rule_match_fields() {
  // Starts from the route conditions, so a condition added there is accepted in DNS rules too.
  // "outbound" is a condition here and takes a list, whereas in a route rule it is the single
  // target of the action.
  Fields f = route_rule_match_fields();
  f.push_back({"query_type", listable("option.DNSQueryType", any_type())});
  f.push_back({"outbound", listable_string()});
  f.push_back({"ip_accept_any", bool_type()});
  f.push_back({"rule_set_ip_cidr_accept_empty", bool_type()});
  return f;
}

const std::map<std::string, Fields>& dns_actions() {
  static const std::map<std::string, Fields> actions = [] {
    // A local copy is enough here: it is copied into the tables of both routing actions, and no
    // pointer to it is kept.
    Fields route_options = {{"strategy", domain_strategy_type()},
                            {"disable_cache", bool_type()},
                            {"rewrite_ttl", uint32_type()},
                            {"client_subnet", prefixable_type()}};
    std::map<std::string, Fields> a;
    a["route"] = join({{{"server", string_type()}}, route_options});
    a["route-options"] = route_options;
    a["reject"] = {{"method", enum_type({"", "default", "drop"}, "unknown reject method: ")}, {"no_drop", bool_type()}};
    a["predefined"] = {{"rcode", string_type()},
                       {"answer", listable_string()},
                       {"ns", listable_string()},
                       {"extra", listable_string()}};
    return a;
  }();
  return actions;
}

// A rule: its match members and the members of its action, both in one record.
Json decode_rule(Decoder& d, const Json& v, bool dns);

Type rule_type(bool dns) {
  // Only wraps the call, so decode_rule runs when a document is decoded and not while a table is
  // being built. This lets rules nest in rules without endless recursion in building their tables.
  return [dns](Decoder& d, const Json& v) -> Json { return decode_rule(d, v, dns); };
}

Json decode_rule(Decoder& d, const Json& v, bool dns) {
  OwnDecoder own(d);
  if (v.is_null()) {
    return nullptr;
  }
  if (!v.is_object()) {
    type_error(d, v, dns ? "option._DNSRule" : "option._Rule");
    return nullptr;
  }
  bool present = false;
  auto kind = read_kind(d, v, "_Rule", present);
  if (!kind) {
    return nullptr;
  }
  // An empty kind, meaning absent or null, counts as "default".
  if (!kind->empty() && *kind != "default" && *kind != "logical") {
    d.fail("unknown rule type: " + *kind);
    return nullptr;
  }
  bool logical = *kind == "logical";
  // The action used when the member is missing, null or empty. It must be settled before the
  // members are decoded, since it decides which of them are allowed.
  std::string action = "route";
  for (const auto& [key, value] : v.items()) {
    if (fold(key) == "action") {
      if (!value.is_null() && !value.is_string()) {
        type_error(d, value, "string");
        return nullptr;
      }
      if (value.is_string() && !value.get<std::string>().empty()) {
        action = value.get<std::string>();
      }
    }
  }
  const auto& actions = dns ? dns_actions() : route_actions();
  auto found = actions.find(action);
  if (found == actions.end()) {
    d.fail(std::string(dns ? "unknown DNS rule action: " : "unknown rule action: ") + action);
    return nullptr;
  }
  // The table is put together anew for each rule, from its conditions and its action. With
  // "hijack-dns" in a route rule, "outbound" is an unknown field; with "route" it is the target.
  Fields fields;
  if (logical) {
    // A logical rule has no conditions of its own, so "domain" beside "type": "logical" is an
    // unknown field. The nested rules go through decode_rule again and each get their own type and
    // default action. Static, so the tables are built once and copied.
    static const Fields route_nested = {
        {"mode", string_type()}, {"rules", array_type("option.Rule", rule_type(false))}, {"invert", bool_type()}};
    static const Fields dns_nested = {
        {"mode", string_type()}, {"rules", array_type("option.DNSRule", rule_type(true))}, {"invert", bool_type()}};
    fields = dns ? dns_nested : route_nested;
  } else {
    fields = dns ? dns_rule_match_fields() : route_rule_match_fields();
  }
  // The action's members follow the conditions, so if both have a name, as with "network_type"
  // under the "direct" action, the condition's entry is the one found.
  fields.insert(fields.end(), found->second.begin(), found->second.end());
  // Already read above, but it must be in the table or decode_record would refuse it as unknown.
  fields.push_back({"action", string_type()});
  Json out = decode_record(d, v, logical ? "LogicalRule" : "DefaultRule", fields, {"type"});
  if (!out.is_object()) {
    return nullptr;
  }
  // Both are written out even if the document left them out. {"domain": "a.example", "outbound":
  // "x"} becomes a rule with "domain" as a list of one, "type" set to "default" and "action" to
  // "route".
  out["type"] = logical ? "logical" : "default";
  out["action"] = action;
  return out;
}

// --- The whole configuration ------------------------------------------------

const Fields& log_fields() {
  static const Fields f = {
      {"disabled", bool_type()}, {"level", string_type()}, {"output", string_type()}, {"timestamp", bool_type()}};
  return f;
}

const Fields& dns_fields() {
  static const Fields f = {
      {"servers", array_type("option.DNSServerOptions", dns_server_type())},
      {"rules", array_type("option.DNSRule", rule_type(true))},
      {"final", string_type()},
      {"reverse_mapping", bool_type()},
      {"fakeip", any_object()},
      {"strategy", domain_strategy_type()},
      {"disable_cache", bool_type()},
      {"disable_expire", bool_type()},
      {"independent_cache", bool_type()},
      {"cache_capacity", uint32_type()},
      {"client_subnet", prefixable_type()},
  };
  return f;
}

const Fields& route_fields() {
  // Entries of "rule_set" are only checked to be objects, so their members come through raw.
  // "rules" uses the route variant of rule_type; the DNS table uses the other.
  static const Fields f = {
      {"rules", array_type("option.Rule", rule_type(false))},
      {"rule_set", array_type("option.RuleSet", any_object())},
      {"final", string_type()},
      {"find_process", bool_type()},
      {"auto_detect_interface", bool_type()},
      {"override_android_vpn", bool_type()},
      {"default_interface", string_type()},
      {"default_mark", fwmark_type()},
      {"default_domain_resolver", domain_resolver_type()},
      {"default_network_strategy", enum_type({"", "default", "hybrid", "fallback"}, "unknown network strategy: ")},
      {"default_network_type", listable_string()},
      {"default_fallback_network_type", listable_string()},
      {"default_fallback_delay", duration_type()},
      {"geoip", any_object()},
      {"geosite", any_object()},
  };
  return f;
}

const Fields& options_fields() {
  // The root table. A top-level section not listed here is refused as an unknown field; those
  // typed any_object are accepted with whatever members they hold.
  static const Fields f = {
      {"$schema", string_type()},
      {"log", record("LogOptions", &log_fields())},
      {"dns", record("DNSOptions", &dns_fields())},
      {"ntp", any_object()},
      {"certificate", any_object()},
      {"endpoints", array_type("option.Endpoint", endpoint_type())},
      {"inbounds", array_type("option.Inbound", inbound_type())},
      {"outbounds", array_type("option.Outbound", outbound_type())},
      {"route", record("RouteOptions", &route_fields())},
      {"services", array_type("option.Service", any_object())},
      {"experimental", any_object()},
  };
  return f;
}

std::string tag_or_index(const Json& entry, std::size_t i) {
  // The kind test is needed because a null in the document stays in the list as null. An empty tag
  // counts as none.
  if (entry.is_object() && entry.contains("tag") && !entry["tag"].get<std::string>().empty()) {
    return entry["tag"].get<std::string>();
  }
  // Untagged entries are known by their position, and that text competes with real tags: an entry
  // tagged "1" at position 0 clashes with an untagged one at position 1.
  return std::to_string(i);
}

// The checks the engine runs right after decoding: tags are unique.
std::optional<std::string> check_tags(const Json& options) {
  std::vector<std::string> seen;
  // A null or missing list is absent from the options, and a value of another kind has failed
  // earlier, so a list that is present can be walked directly.
  if (options.contains("inbounds")) {
    const auto& inbounds = options["inbounds"];
    for (std::size_t i = 0; i < inbounds.size(); ++i) {
      auto tag = tag_or_index(inbounds[i], i);
      if (std::find(seen.begin(), seen.end(), tag) != seen.end()) {
        return "duplicate inbound tag: " + tag;
      }
      seen.push_back(tag);
    }
  }
  // Inbounds have a name space of their own, so an inbound and an outbound may share a tag.
  // Outbounds and endpoints share one, and seen is therefore not cleared between them.
  seen.clear();
  for (const char* list : {"outbounds", "endpoints"}) {
    if (!options.contains(list)) {
      continue;
    }
    const auto& entries = options[list];
    // Positions start again at 0 for the endpoints, so the first outbound and the first endpoint,
    // both untagged, are both named "0" and count as duplicates.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto tag = tag_or_index(entries[i], i);
      if (std::find(seen.begin(), seen.end(), tag) != seen.end()) {
        return "duplicate outbound/endpoint tag: " + tag;
      }
      seen.push_back(tag);
    }
  }
  return std::nullopt;
}

std::string syntax_error(std::string_view text, std::size_t offset) {
  // An offset at or past the end means that the input ran out: blank text gives "EOF", and text
  // cut short, such as an unclosed object, gives "unexpected EOF".
  if (offset >= text.size()) {
    bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    return blank ? "EOF" : "unexpected EOF";
  }
  std::size_t row = 1;
  std::size_t column = 1;
  // Counts rows and columns from 1 up to the offending byte. For "{\n  x" and offset 4, the line
  // break moves to row 2 and the two spaces to column 3. Columns count bytes, so a multi-byte
  // character takes several.
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++row;
      column = 1;
    } else {
      ++column;
    }
  }
  char c = text[offset];
  // The cast is needed because isprint is undefined for negative values. Bytes that cannot be
  // printed are shown in hexadecimal, such as '\x01', which keeps control characters out of the
  // message.
  std::string shown = std::isprint(static_cast<unsigned char>(c))
                          ? fmt::format("'{}'", c)
                          : fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  return fmt::format("invalid character {} looking for beginning of value: row {}, column {}", shown, row, column);
}

}  // namespace

Decoded decode_options(std::string_view text) {
  Json parsed;
  try {
    // Exceptions stay enabled, since the catch below needs the byte position they carry. Comments
    // in the configuration are skipped instead of being syntax errors.
    parsed = Json::parse(text, nullptr, true, /*ignore_comments=*/true);
  } catch (const Json::parse_error& e) {
    // The JSON library counts bytes from 1, syntax_error from 0. The test keeps a position of 0
    // from wrapping round to a huge offset, which would be reported as an end of input.
    std::size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    return {nullptr, syntax_error(text, offset)};
  }
  Decoder d;
  Json options = decode_record(d, parsed, "_Options", options_fields());
  // Must come before the result is used: after an error the options are incomplete, with failed
  // members simply missing.
  if (d.error()) {
    return {nullptr, d.error()};
  }
  // A document that is just null decodes to null without an error and is treated as an empty
  // configuration.
  if (!options.is_object()) {
    options = Json::object();
  }
  // Runs only on options that decoded without error, as it expects tags to be strings and the
  // lists to be arrays. Its messages carry no path.
  if (auto tags = check_tags(options)) {
    return {nullptr, tags};
  }
  return {std::move(options), std::nullopt};
}

}  // namespace brisvane::lab
