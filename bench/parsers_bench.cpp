// Share-link reader throughput: parse_blob on a generated corpus of 50,000
// mixed links (plain and as one base64 blob) and on each real list in
// tests/data/subscriptions. Items are links, bytes are input bytes.
//
// Memory probe (for GNU time): `parsers_bench --rss-probe=baseline` builds the
// corpus and exits; `--rss-probe=parse` builds it and parses it once, keeping
// the nodes. The difference of their peak resident sizes is what parsing
// costs. `real-baseline` and `real` do the same with every real list.

#include "core/text.h"
#include "links/lenient_base64.h"
#include "links/parsers.h"
#include "support/base64.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using brisvane::parsers::parse_blob;
using brisvane::testing::base64;

// This is both the number of lines plain_corpus writes and the item count handed to run_parse, so
// the links-per-second figure stays right when it changes.
constexpr int CORPUS_LINKS = 50'000;

// A fixed generator, so the corpus is the same on every machine and library.
class Random {
 public:
  // The seed must not be zero: shifts and XORs of a zero state give zero, so every later draw
  // would be zero too.
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // An xorshift step, where each line feeds the next. Changing a shift or the order changes every
  // link drawn afterwards, so results would no longer compare with earlier runs.
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to limit - 1; limit must be positive, because the remainder by zero is undefined.
  int below(int limit) { return static_cast<int>(next() % static_cast<std::uint64_t>(limit)); }
  std::string hex(int count) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < count; ++i) {
      out += DIGITS[below(16)];
    }
    return out;
  }
  std::string token(int count) {
    // There are 26 + 26 + 10 + 2 = 64 characters, matching below(64), so the closing NUL is never
    // picked. None of them needs percent-escaping in a link.
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (int i = 0; i < count; ++i) {
      out += ALPHABET[below(64)];
    }
    return out;
  }

 private:
  std::uint64_t state_;
};

// Builds links that have the shape of real ones but random contents. All methods draw from the one
// random_, so adding or removing a draw in any of them shifts every link that follows.
class CorpusWriter {
 public:
  explicit CorpusWriter(std::uint64_t seed) : random_(seed) {}

  std::string link(int index) {
    // The limits below are cumulative, so each kind's share is the gap to the previous limit: out
    // of 20, 4 reality, 2 ws, 1 grpc, 5 vmess, 3 trojan, 3 shadowsocks and 2 hysteria2. A draw of
    // 6, for example, fails the first two tests and becomes grpc.
    const int kind = random_.below(20);
    if (kind < 4) {
      return vless_reality(index);
    }
    if (kind < 6) {
      return vless_ws(index);
    }
    if (kind < 7) {
      return vless_grpc(index);
    }
    if (kind < 12) {
      return vmess(index);
    }
    if (kind < 15) {
      return trojan(index);
    }
    if (kind < 18) {
      return shadowsocks(index);
    }
    return hysteria2(index);
  }

 private:
  std::string uuid() {
    return random_.hex(8) + "-" + random_.hex(4) + "-" + random_.hex(4) + "-" + random_.hex(4) + "-" + random_.hex(12);
  }
  std::string ip() {
    // The first number is 1 to 223, which stays below the multicast range, and the last is 1 to
    // 254, which leaves out 0 and 255.
    return std::to_string(1 + random_.below(223)) + "." + std::to_string(random_.below(256)) + "." +
           std::to_string(random_.below(256)) + "." + std::to_string(1 + random_.below(254));
  }
  std::string host() { return random_.token(6 + random_.below(8)) + "." + random_.token(5) + ".com"; }
  // One port in three is 443; the others run from 1024 to 61023.
  std::string port() { return std::to_string(random_.below(3) == 0 ? 443 : 1024 + random_.below(60000)); }
  // Flags and channel names, as publishers label their links.
  std::string label(int index) {
    static constexpr std::string_view FLAGS[] = {"%F0%9F%87%A9%F0%9F%87%AA", "%F0%9F%87%BA%F0%9F%87%B8",
                                                 "%F0%9F%87%B3%F0%9F%87%B1", "%F0%9F%87%AB%F0%9F%87%AE"};
    // The text is already percent-encoded because it goes into a URL fragment: %20 is a space and
    // %40 an at sign. The index makes each name distinct.
    return std::string(FLAGS[random_.below(4)]) + "%20%40channel_" + std::to_string(index);
  }

  std::string vless_reality(int index) {
    // 43 characters is the length of a 32-byte key in unpadded base64, so pbk has the right form
    // although it is random.
    return "vless://" + uuid() + "@" + ip() + ":443?security=reality&encryption=none&pbk=" + random_.token(43) +
           "&fp=chrome&type=tcp&flow=xtls-rprx-vision&sni=www." + random_.token(6) + ".com&sid=" + random_.hex(8) +
           "#" + label(index);
  }
  std::string vless_ws(int index) {
    // Drawn once and reused, so that address, sni and host agree; calling host() in each place
    // would give three different names.
    const std::string h = host();
    return "vless://" + uuid() + "@" + h + ":" + port() + "?encryption=none&security=tls&sni=" + h +
           "&alpn=h2%2Chttp%2F1.1&type=ws&host=" + h + "&path=%2F" + random_.token(8) + "%3Fed%3D2048#" + label(index);
  }
  std::string vless_grpc(int index) {
    const std::string h = host();
    return "vless://" + uuid() + "@" + ip() + ":443?security=tls&sni=" + h +
           "&type=grpc&serviceName=" + random_.token(10) + "&mode=gun#" + label(index);
  }
  std::string vmess(int index) {
    const bool tls = random_.below(2) == 0;
    const std::string h = host();
    const std::string json = R"({"v": "2", "ps": "\ud83c\udde9\ud83c\uddea vmess-)" + std::to_string(index) +
                             R"(", "add": ")" + ip() + R"(", "port": ")" + port() + R"(", "id": ")" + uuid() +
                             R"(", "aid": "0", "scy": "auto", "net": "ws", "type": "none", "host": ")" + h +
                             R"(", "path": "/)" + random_.token(6) + R"(", "tls": ")" + (tls ? "tls" : "") +
                             R"(", "sni": ")" + (tls ? h : "") + R"("})";
    return "vmess://" + base64(json);
  }
  std::string trojan(int index) {
    const std::string h = host();
    const bool grpc = random_.below(3) == 0;
    return "trojan://" + uuid() + "@" + h + ":" + port() + "?security=tls&sni=" + h +
           (grpc ? "&type=grpc&serviceName=" + random_.token(8) : std::string("&type=tcp&headerType=none")) + "#" +
           label(index);
  }
  std::string shadowsocks(int index) {
    static constexpr std::string_view METHODS[] = {"aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-gcm"};
    std::string user = base64(std::string(METHODS[random_.below(3)]) + ":" + random_.token(16));
    // Drops the base64 padding. "aes-256-gcm:" plus 16 characters is 28 bytes, which encode to 40
    // characters ending in two equals signs, so 38 remain; the chacha20 method gives 39 bytes and
    // has no padding to drop.
    while (!user.empty() && user.back() == '=') {
      user.pop_back();
    }
    return "ss://" + user + "@" + ip() + ":" + port() + "#" + label(index);
  }
  std::string hysteria2(int index) {
    return "hy2://" + random_.token(12) + "@" + ip() + ":" + port() + "?sni=" + host() +
           "&insecure=1&obfs=salamander&obfs-password=" + random_.token(16) + "#" + label(index);
  }

  Random random_;
};

// The text is built on the first call and kept until the process ends. The benchmarks call this
// while preparing run_parse's arguments, so building it is never part of the timed loop.
const std::string& plain_corpus() {
  static const std::string text = [] {
    CorpusWriter writer(0x5EED'0F'11'2025ULL);
    std::string out;
    // About 260 bytes a link, 13,000,000 in all, to spare repeated regrowth; a longer corpus would
    // still fit by growing.
    out.reserve(CORPUS_LINKS * 260);
    for (int i = 0; i < CORPUS_LINKS; ++i) {
      out += writer.link(i);
      out += '\n';
    }
    return out;
  }();
  return text;
}

const std::string& base64_corpus() {
  static const std::string text = base64(plain_corpus());
  return text;
}

// Here links is the number of links in the input, not of nodes read from it. The "nodes" counter
// shows the latter, so a drop in what the reader accepts is visible beside the speed.
void run_parse(benchmark::State& state, const std::string& text, std::int64_t links) {
  std::size_t nodes = 0;
  for (auto _ : state) {
    // The vector is destroyed at the end of each pass, so the time includes freeing the nodes as
    // well as parsing.
    std::vector<brisvane::Node> parsed = parse_blob(text, "https://lists.example/sub");
    nodes = parsed.size();
    benchmark::DoNotOptimize(parsed.data());
  }
  state.SetItemsProcessed(state.iterations() * links);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_GeneratedPlain(benchmark::State& state) {
  run_parse(state, plain_corpus(), CORPUS_LINKS);
}

void BM_GeneratedBase64(benchmark::State& state) {
  run_parse(state, base64_corpus(), CORPUS_LINKS);
}
BENCHMARK(BM_GeneratedPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedBase64)->Unit(benchmark::kMillisecond);

// Looks at the folder itself, not its subfolders, and skips .md files. Directory order is
// unspecified, so the paths are sorted to keep benchmark names and corpus order stable.
std::vector<std::filesystem::path> real_lists(
    const std::filesystem::path& folder = std::filesystem::path(BRISVANE_TEST_DATA) / "subscriptions") {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() != ".md") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The links of a list: its lines (after base64 decoding, for a blob) that
// are neither blank nor comments.
std::vector<std::string> links_of(const std::string& raw) {
  std::string_view text = brisvane::text::strip(raw);
  // Declared outside the if because text may become a view of it, and the loop below still reads
  // that view.
  std::string decoded;
  // A list counts as plain when a scheme separator appears in its first 2048 characters. Otherwise
  // base64 is tried, and if decoding fails the text is split as it stands.
  if (text.substr(0, 2048).find("://") == std::string_view::npos) {
    if (auto bytes = brisvane::parsers::decode_lenient_base64(text)) {
      decoded = std::move(*bytes);
      text = decoded;
    }
  }
  std::vector<std::string> links;
  for (const std::string_view line : brisvane::text::split_lines(text)) {
    const std::string_view trimmed = brisvane::text::strip(line);
    if (!trimmed.empty() && trimmed.front() != '#') {
      // Copied into owned strings, since the views point into raw or into decoded, which ends with
      // this function.
      links.emplace_back(trimmed);
    }
  }
  return links;
}

std::int64_t count_links(const std::string& raw) {
  return static_cast<std::int64_t>(links_of(raw).size());
}

// The links of every list in `folder`, in file order, repeated until there
// are `count`: a plain list of real links, as large as wanted.
std::string real_corpus(const std::filesystem::path& folder, std::size_t count) {
  std::vector<std::string> links;
  for (const std::filesystem::path& file : real_lists(folder)) {
    for (std::string& link : links_of(read_file(file))) {
      links.push_back(std::move(link));
    }
  }
  std::string out;
  // The index wraps around: 3 links and a count of 5 give links 0, 1, 2, 0, 1. The empty test
  // prevents a remainder by zero and leaves the output empty.
  for (std::size_t i = 0; i < count && !links.empty(); ++i) {
    out += links[i % links.size()];
    out += '\n';
  }
  return out;
}

void register_real_lists() {
  for (const std::filesystem::path& file : real_lists()) {
    // The benchmark body runs long after this loop has ended, so the lambda shares ownership of
    // the text instead of referring to a local.
    auto text = std::make_shared<std::string>(read_file(file));
    const std::int64_t links = count_links(*text);
    benchmark::RegisterBenchmark(("BM_RealList/" + file.filename().string()).c_str(), [text,
                                                                                       links](benchmark::State& state) {
      run_parse(state, *text, links);
    })->Unit(benchmark::kMillisecond);
  }
}

// Memory probe. "baseline" and "parse" build the generated corpus, and
// "parse" parses it once; "real-baseline" and "real" do the same with every
// real list. The nodes are kept until the process ends.
int rss_probe(std::string_view mode) {
  std::vector<std::string> lists;
  std::vector<std::string_view> texts;
  if (mode == "baseline" || mode == "parse") {
    texts.push_back(plain_corpus());
  } else if (mode == "real-baseline" || mode == "real") {
    for (const std::filesystem::path& file : real_lists()) {
      lists.push_back(read_file(file));
    }
    // Views are taken only once lists is complete; growing it afterwards could move the strings
    // and leave the views dangling.
    texts.assign(lists.begin(), lists.end());
  } else {
    std::fprintf(stderr, "unknown probe: %.*s\n", static_cast<int>(mode.size()), mode.data());
    return 2;
  }
  std::size_t bytes = 0;
  for (const std::string_view text : texts) {
    bytes += text.size();
  }
  // Holds every list's nodes together, so the peak covers them all and not just the largest list.
  // In the baseline modes it stays empty and 0 nodes are printed.
  std::vector<std::vector<brisvane::Node>> kept;
  std::size_t nodes = 0;
  if (mode == "parse" || mode == "real") {
    for (const std::string_view text : texts) {
      kept.push_back(parse_blob(text, "https://lists.example/sub"));
      nodes += kept.back().size();
    }
  }
  std::printf("input %zu bytes, %zu nodes\n", bytes, nodes);
  return 0;
}

}  // namespace

// Does for one named file what register_real_lists does for the folder. The benchmark name uses
// only the file name, so equal names from different folders look alike in the report.
void register_file(const std::string& path) {
  auto text = std::make_shared<std::string>(read_file(path));
  const std::int64_t links = count_links(*text);
  benchmark::RegisterBenchmark(("BM_File/" + std::filesystem::path(path).filename().string()).c_str(),
                               [text, links](benchmark::State& state) { run_parse(state, *text, links); })
      ->Unit(benchmark::kMillisecond);
}

int main(int argc, char** argv) {
  std::size_t corpus_links = 500'000;
  // Used only for --write-real-corpus; the registered benchmarks and the memory probe read the
  // default folder.
  std::string lists_folder = std::string(BRISVANE_TEST_DATA) + "/subscriptions";
  // A first pass collects the settings, so --links and --lists also work when they come after the
  // option that uses them. The second pass acts in order, and the write and probe options end the
  // program there.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--links=")) {
      corpus_links = std::stoul(std::string(arg.substr(8)));
    } else if (arg.starts_with("--lists=")) {
      lists_folder = std::string(arg.substr(8));
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--write-real-corpus=")) {
      // Every link of the real lists, repeated to --links (500,000) links: for
      // timing the whole `brisvane parse` on real links at scale.
      std::ofstream(std::string(arg.substr(std::string_view("--write-real-corpus=").size())), std::ios::binary)
          << real_corpus(lists_folder, corpus_links);
      return 0;
    }
    if (arg.starts_with("--file=")) {
      // The reader alone on one more list, such as a corpus written as above.
      register_file(std::string(arg.substr(std::string_view("--file=").size())));
    }
    if (arg.starts_with("--rss-probe=")) {
      // Returns before register_real_lists loads any file, which would otherwise add to the peak
      // being measured.
      return rss_probe(arg.substr(std::string_view("--rss-probe=").size()));
    }
    if (arg.starts_with("--write-corpus=")) {
      // The generated corpus as a file, for timing other readers on the same links.
      std::ofstream(std::string(arg.substr(std::string_view("--write-corpus=").size())), std::ios::binary)
          << plain_corpus();
      return 0;
    }
  }
  // Registration has to come before the run. Initialize takes the library's own --benchmark_
  // options and leaves others such as --file in argv, where nothing rejects them.
  register_real_lists();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
