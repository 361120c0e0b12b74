// parse_json reads every discovery answer (up to 8 MiB from outside), the
// rule file and the results cache on the event-loop thread, so its time is
// time the loop stands still. Each input is read by the current reader and,
// side by side, by the reader it replaced (kept below as it was) and by the
// library's own reader without any limit.

#include "core/json.h"
#include "core/models.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using brisvane::Json;

// The reader before: the limits were counted in nlohmann's parser callback,
// which rescans the parent container after each container ends.
std::optional<Json> callback_parse_json(std::string_view text) {
  // nlohmann's lexer takes a NUL for the end of the input, so "{}" followed by a NUL and junk
  // would otherwise be accepted.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Thrown out of the callback to leave the parser at once. Returning false there would merely
  // drop a value and read on, and allow_exceptions=false silences the parser's own errors, not
  // this one.
  struct TooLarge {};
  // One counter for each open object, the innermost last. For {"a":{"b":0,"c":0},"d":0} it goes
  // [0], [1], [1,0], [1,2], back to [1] and then [2]. Arrays push nothing, so their elements are
  // not counted.
  std::vector<std::size_t> members;
  const Json::parser_callback_t limit = [&members](int depth, Json::parse_event_t event, Json&) {
    // Tested on every event, before the members are counted, so deep nesting of arrays is stopped
    // as well.
    if (depth > brisvane::MAX_JSON_DEPTH) {
      throw TooLarge{};
    }
    switch (event) {
      case Json::parse_event_t::object_start:
        members.push_back(0);
        break;
      case Json::parse_event_t::key:
        // Incremented before the comparison: an object may have exactly MAX_JSON_MEMBERS keys, and
        // the next one throws. Repeated keys count each time.
        if (++members.back() > brisvane::MAX_JSON_MEMBERS) {
          throw TooLarge{};
        }
        break;
      case Json::parse_event_t::object_end:
        members.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false);
    // Without exceptions, a syntax error comes back as a discarded value, which must not be passed
    // on as a result.
    if (value.is_discarded()) {
      return std::nullopt;
    }
    return value;
  } catch (const TooLarge&) {
    return std::nullopt;
  }
}

// The library's own reader, with no limits: the floor for either.
std::optional<Json> library_parse_json(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::nullopt;
  }
  return value;
}

// Deterministic, so that every run reads the same bytes.
class Xorshift {
 public:
  std::uint32_t next() {
    // Each step is reversible, so a state other than zero never becomes zero. The shifts drop the
    // bits beyond 32.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // Gives 0 to bound - 1; bound must not be zero.
  std::uint32_t below(std::uint32_t bound) { return next() % bound; }

 private:
  // Must not be zero, or next() would return zero forever. Every generator starts here, so each
  // input builder draws from the same sequence.
  std::uint32_t state_ = 2463534242u;
};

constexpr std::size_t MIB = std::size_t{1024} * 1024;

// 43 characters and one "=" make 44, the length of 32 bytes in base64.
std::string hash_text(Xorshift& random) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string hash(43, 'A');
  for (char& c : hash) {
    // The array also holds a terminating NUL at index 64, which below(64) never reaches.
    c = ALPHABET[random.below(64)];
  }
  return hash + "=";
}

// A flat repository listing as the file index answers it, of `bytes` bytes.
std::string listing_of(std::size_t bytes) {
  static constexpr const char* DIRS[] = {"", "/sub", "/configs", "/v2ray/sub", "/clash", "/archive/2024"};
  static constexpr const char* EXTENSIONS[] = {".txt", ".yaml", ".json", ".md", "", ".b64"};
  Xorshift random;
  std::string text = R"({"type": "gh", "name": "someone/free-lists", "version": "main", "default": null, "files": [)";
  // Stops about one entry short of the wanted size, so the result is near it, not exact. The
  // subtraction is unsigned: bytes must be at least 100.
  for (std::size_t i = 0; text.size() < bytes - 100; ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += R"({"name": ")";
    text += DIRS[random.below(6)];
    text += "/file" + std::to_string(i) + EXTENSIONS[random.below(6)];
    text += R"(", "hash": ")" + hash_text(random) + R"(", "size": )" + std::to_string(random.below(9000000)) + "}";
  }
  return text + "]}";
}

// An array of small objects of `bytes` bytes.
std::string small_objects_of(std::size_t bytes) {
  Xorshift random;
  std::string text = "[";
  // As in the listing, the size is approximate, and bytes must be at least 40 for the unsigned
  // subtraction.
  for (std::size_t i = 0; text.size() < bytes - 40; ++i) {
    text += i > 0 ? ", " : "";
    text += R"({"id": )" + std::to_string(i) + R"(, "ok": )" + (random.below(2) != 0 ? "true" : "false") + "}";
  }
  return text + "]";
}

// Builds one node from the caller's generator, so a node depends on how much was drawn before it.
// The index alone chooses the protocol: i % 4 gives vless, trojan, shadowsocks and vmess in turn.
// Server and port go into both the node's fields and its outbound, so the two agree.
brisvane::Node node_of(Xorshift& random, std::size_t i) {
  const std::string server = "198.51." + std::to_string(random.below(256)) + "." + std::to_string(random.below(256));
  // Ranges from 1000 to 60999, within the valid port numbers.
  const int port = static_cast<int>(1000 + random.below(60000));
  brisvane::Node node;
  node.server = server;
  node.port = port;
  node.name = "🇩🇪 Germany " + std::to_string(i) + " | @channel";
  node.source = "https://raw.githubusercontent.com/someone/free-lists/main/sub" + std::to_string(i % 14) + ".txt";
  std::string outbound;
  switch (i % 4) {
    case 0:
      node.protocol = "vless";
      outbound = R"({"type": "vless", "server": ")" + server + R"(", "server_port": )" + std::to_string(port) +
                 R"(, "uuid": "8c1b9e3a-4f2d-4a6b-9c1e-2d3f4a5b6c7d", "flow": "",
          "tls": {"enabled": true, "server_name": "cdn.example.org", "insecure": false, "alpn": ["h2", "http/1.1"],
                  "utls": {"enabled": true, "fingerprint": "chrome"}},
          "transport": {"type": "ws", "path": "/ws?ed=2048", "headers": {"Host": "cdn.example.org"}}})";
      break;
    case 1:
      node.protocol = "trojan";
      outbound = R"({"type": "trojan", "server": ")" + server + R"(", "server_port": )" + std::to_string(port) +
                 R"(, "password": "p4ssw0rd-)" + std::to_string(i) +
                 R"(", "tls": {"enabled": true, "server_name": "t.example.net", "insecure": true}})";
      break;
    case 2:
      node.protocol = "shadowsocks";
      outbound = R"({"type": "shadowsocks", "server": ")" + server + R"(", "server_port": )" + std::to_string(port) +
                 R"(, "method": "chacha20-ietf-poly1305", "password": "c2VjcmV0)" + std::to_string(i) + R"("})";
      break;
    default:
      node.protocol = "vmess";
      outbound = R"({"type": "vmess", "server": ")" + server + R"(", "server_port": )" + std::to_string(port) +
                 R"(, "uuid": "1f0e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b", "security": "auto", "alter_id": 0,
          "transport": {"type": "grpc", "service_name": "grpc"}})";
  }
  // The text assembled above has to be valid JSON, as this parse throws on an error.
  node.outbound = brisvane::FrozenJson(Json::parse(outbound));
  return node;
}

// The results cache with `entries` entries, built as the store writes it.
std::string results_of(std::size_t entries) {
  Xorshift random;
  Json list = Json::array();
  for (std::size_t i = 0; i < entries; ++i) {
    brisvane::Result result = brisvane::Result::for_node(node_of(random, i));
    result.checked_at = 1734567890.0 + static_cast<double>(i) * 0.25;
    result.local_ok = true;
    // About one entry in three is alive and carries measurements; the others hold just an error
    // text. The draws inside this branch move the sequence on, so adding or removing one changes
    // all later entries.
    if (random.below(3) == 0) {
      result.alive = true;
      result.stable = random.below(2) != 0;
      result.latency_ms = 40.0 + random.below(900);
      result.exit_ip = "203.0.113." + std::to_string(random.below(256));
      result.country = "DE";
      // The divisor is a floating-point number so that the fraction survives: 1234 becomes 12.34.
      result.speed_mbps = random.below(4000) / 100.0;
      result.score = random.below(10000) / 100.0;
      result.ports_ok = true;
      result.udp_ok = random.below(2) != 0;
    } else {
      result.error = "тайм-аут соединения";
    }
    list.push_back(result.to_dict());
  }
  Json cache = Json::object();
  cache["saved_at"] = 1734567999.5;
  cache["results"] = std::move(list);
  return brisvane::dump_json(cache);
}

// Objects of MAX_JSON_MEMBERS members each, names of equal length so that
// every comparison of the member search reaches memcmp: the costliest
// document the member limit still lets through.
std::string wide_objects_of(std::size_t bytes) {
  std::string text = "[";
  // The size is tested between whole objects, so the last one may carry the text past this mark.
  // bytes must be at least 60000, as the subtraction is unsigned.
  while (text.size() < bytes - 60000) {
    text += text.size() > 1 ? ", {" : "{";
    for (std::size_t m = 0; m < brisvane::MAX_JSON_MEMBERS; ++m) {
      const std::string digits = std::to_string(m);
      // Pads the number to four digits, so member 7 is "m0007". This needs MAX_JSON_MEMBERS to be
      // at most 10000, since a fifth digit would make the unsigned padding length wrap.
      text += (m > 0 ? ", \"m" : "\"m") + std::string(4 - digits.size(), '0') + digits + "\": 0";
    }
    text += "}";
  }
  return text + "]";
}

// Like the inputs below, the text is built on the first call and then kept, so an input nobody
// asks for costs nothing and the readers share the same bytes.
const std::string& listing_8mib() {
  static const std::string TEXT = listing_of(8 * MIB);
  return TEXT;
}
const std::string& small_objects_4mib() {
  static const std::string TEXT = small_objects_of(4 * MIB);
  return TEXT;
}
const std::string& results_1200() {
  static const std::string TEXT = results_of(1200);
  return TEXT;
}
const std::string& results_80000() {
  static const std::string TEXT = results_of(80000);
  return TEXT;
}
const std::string& wide_objects_8mib() {
  static const std::string TEXT = wide_objects_of(8 * MIB);
  return TEXT;
}
const std::string& outbound_text() {
  static const std::string TEXT = [] {
    Xorshift random;
    // Index 0 selects the vless node, and dump_json writes it anew, so the line breaks of the
    // literal in node_of do not reach the readers.
    return brisvane::dump_json(node_of(random, 0).outbound.to_json());
  }();
  return TEXT;
}

using Reader = std::optional<Json> (*)(std::string_view);
using Input = const std::string& (*)();

struct NamedReader {
  const char* name;
  Reader read;
};
// The table holds plain function pointers, which must match Reader exactly; this wrapper provides
// that signature.
std::optional<brisvane::Json> current_parse_json(std::string_view text) {
  return brisvane::parse_json(text);
}

// These names end up in the benchmark names and are also what --reads expects.
constexpr NamedReader READERS[] = {
    {"before", callback_parse_json},
    {"after", current_parse_json},
    {"library", library_parse_json},
};

struct NamedInput {
  const char* name;
  Input text;
  benchmark::TimeUnit unit;
};
// Holds functions instead of texts, so nothing is generated before an input is used.
constexpr NamedInput INPUTS[] = {
    {"listing_8MiB", listing_8mib, benchmark::kMillisecond},
    {"small_objects_4MiB", small_objects_4mib, benchmark::kMillisecond},
    {"results_1200", results_1200, benchmark::kMillisecond},
    {"results_80000", results_80000, benchmark::kMillisecond},
    {"wide_objects_8MiB", wide_objects_8mib, benchmark::kMillisecond},
    {"outbound", outbound_text, benchmark::kMicrosecond},
};

void BM_ReadJson(benchmark::State& state, Reader read, Input input) {
  const std::string& text = input();
  // One untimed read makes sure the reader accepts the input; otherwise the loop would time an
  // early refusal. Calling input() above has already built the text, outside the timing.
  if (!read(text)) {
    state.SkipWithError("the input was refused");
    return;
  }
  for (auto _ : state) {
    // The value is destroyed at the end of each iteration, so the time includes freeing the parsed
    // tree.
    std::optional<Json> value = read(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
}

// --reads=INPUT:READER:COUNT reads one input COUNT times and exits: run under
// callgrind with two counts, the difference is the instructions of the reads,
// a figure the load of a shared machine does not move.
int count_reads(std::string_view request) {
  // Splits at the first and the last colon: "results_1200:after:50" has them at 12 and 18, so the
  // reader's name has 18 - 12 - 1 = 5 characters and the count is 50. With one colon or none the
  // two positions are equal or missing, and the result is 2.
  const std::size_t first = request.find(':');
  const std::size_t second = request.rfind(':');
  if (first == std::string_view::npos || first == second) {
    return 2;
  }
  const std::string_view input_name = request.substr(0, first);
  const std::string_view reader_name = request.substr(first + 1, second - first - 1);
  const int count = std::stoi(std::string(request.substr(second + 1)));
  for (const NamedInput& input : INPUTS) {
    for (const NamedReader& reader : READERS) {
      if (input.name == input_name && reader.name == reader_name) {
        // The text is built before the reads whatever the count, so its cost cancels out when two
        // runs are subtracted.
        const std::string& text = input.text();
        for (int i = 0; i < count; ++i) {
          std::optional<Json> value = reader.read(text);
          benchmark::DoNotOptimize(value);
        }
        return 0;
      }
    }
  }
  // No pair of input and reader had the given names.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Handled before the benchmark library sees the arguments, so such a run neither registers nor
    // times anything.
    if (arg.starts_with("--reads=")) {
      return count_reads(arg.substr(std::string_view("--reads=").size()));
    }
  }
  // Registers every input with every reader before the run starts, under names such as
  // "BM_ReadJson/outbound_after". Inputs form the outer loop, which puts the three readers of one
  // input next to each other in the report.
  for (const NamedInput& input : INPUTS) {
    for (const NamedReader& reader : READERS) {
      const std::string name = std::string("BM_ReadJson/") + input.name + "_" + reader.name;
      benchmark::RegisterBenchmark(name.c_str(), BM_ReadJson, reader.read, input.text)->Unit(input.unit);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
