#pragma once
// The user's list of subscription sources (sources.txt) and the download of
// every source of a scan at once, parsed into nodes and merged without
// duplicates, with one report entry per source.
//
// Threads: the file functions run on the calling thread; the file has no
// lock (only a user-started scan writes it, the user may edit it between
// scans). fetch_all runs on the event loop of the coroutine that awaits it;
// fetch_all_blocking runs it on a private event loop of the calling thread.

#include "core/endpoints.h"
#include "core/models.h"
#include "core/paths.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brisvane::net {
class HttpClient;
}  // namespace brisvane::net

namespace brisvane::fetchers {

// User-Agent of every subscription download.
inline constexpr std::string_view UA = endpoints::SUBSCRIPTION_UA;
// Total time allowed for one download (connection, headers and body).
inline constexpr double FETCH_TIMEOUT_S = 20.0;
// Longest subscription body read; a longer one fails with BodyTooLargeError
// instead of growing without bound.
inline constexpr std::size_t MAX_SUBSCRIPTION_BYTES = std::size_t{32} * 1024 * 1024;

// First line of a freshly created sources.txt.
inline constexpr std::string_view SOURCES_COMMENT = "# По одному URL подписки в строке. '#' — комментарий.";

// What a new installation starts with, in this order (the first source owns
// a server that several list).
inline constexpr std::array<std::string_view, 14> DEFAULT_SOURCES = {
    "https://raw.githubusercontent.com/igareck/vpn-configs-for-russia/main/BLACK_VLESS_RUS.txt",
    "https://raw.githubusercontent.com/ALIILAPRO/v2rayNG-Config/main/sub.txt",
    "https://raw.githubusercontent.com/Mahdi0024/ProxyCollector/master/sub/proxies.txt",
    "https://raw.githubusercontent.com/ripaojiedian/freenode/main/sub",
    "https://raw.githubusercontent.com/ermaozi/get_subscribe/main/subscribe/v2ray.txt",
    "https://raw.githubusercontent.com/mfuu/v2ray/master/v2ray",
    "https://raw.githubusercontent.com/4n0nymou3/multi-proxy-config-fetcher/main/configs/proxy_configs.txt",
    "https://raw.githubusercontent.com/Rayan-Config/C-Sub/main/configs/proxy.txt",
    "https://raw.githubusercontent.com/R3ZARAHIMI/tg-v2ray-configs-every2h/main/Config_jo.txt",
    "https://raw.githubusercontent.com/F0rc3Run/F0rc3Run/main/Best-Results/sub.txt",
    "https://raw.githubusercontent.com/Ruk1ng001/freeSub/main/v2ray",
    "https://raw.githubusercontent.com/ebrasha/free-v2ray-public-list/main/V2Ray-Config-By-EbraSha.txt",
    "https://raw.githubusercontent.com/NiREvil/vless/main/sub/SSTime",
    "https://raw.githubusercontent.com/V2RAYCONFIGSPOOL/V2RAY_SUB/main/v2ray_configs_no1.txt",
};

// Sources written off as dead: sync_defaults takes them out of user files.
inline constexpr std::array<std::string_view, 7> RETIRED_SOURCES = {
    "https://raw.githubusercontent.com/peasoft/NoMoreWalls/master/list.txt",
    "https://raw.githubusercontent.com/freefq/free/master/v2",
    "https://raw.githubusercontent.com/sashalsk/V2Ray/main/V2Config_64base",
    "https://raw.githubusercontent.com/vveg26/chromego_merge/main/sub/shadowrocket_base64.txt",
    "https://raw.githubusercontent.com/aiboboxx/v2rayfree/main/v2",
    "https://raw.githubusercontent.com/soroushmirzaei/telegram-configs-collector/main/splitted/mixed",
    "https://raw.githubusercontent.com/Kolandone/v2raycollector/main/config_lite.txt",
};

// The source URLs of the file in file order, duplicates kept. Lines are
// trimmed; blank lines and lines beginning with "#" are skipped; any line
// break is accepted and a leading byte-order mark is ignored. Creates the
// file from the defaults first when it does not exist. Throws FileError when
// the file cannot be read or written, ValueError when it is not UTF-8.
[[nodiscard]] std::vector<std::string> load_sources(const paths::fs::path& file = paths::SOURCES_FILE);

struct SyncChanges {
  std::vector<std::string> added;    // defaults appended, in the defaults' order
  std::vector<std::string> removed;  // retired entries taken out, in file order
};
// Appends the defaults missing from the file and removes retired entries,
// keeping every other line (comments and blanks included) as it was. Writes
// the file only when something changed. Throws as load_sources.
SyncChanges sync_defaults(const paths::fs::path& file = paths::SOURCES_FILE);

// One source's entry of the fetch report.
struct SourceReport {
  std::string url;        // as requested
  std::size_t count = 0;  // nodes parsed from its text, duplicates included; 0 when it failed
  std::string error;      // "" on success, else "{kind}: {message}"

  bool operator==(const SourceReport&) const = default;
};
using FetchReport = std::vector<SourceReport>;

struct FetchResult {
  std::vector<Node> nodes;  // unique by Node::key, in order of first occurrence
  FetchReport report;       // one entry per requested URL, in request order
};

// One finished download.
struct Download {
  std::string url;
  std::vector<Node> nodes;
  std::string error;  // "" on success
};

// fetch_all needs nothing of the environment but its TLS trust, so it takes
// this rather than a whole Environment: callers pass `{.tls = env.tls}`.
struct FetchOptions {
  std::shared_ptr<net::TlsContext> tls;  // null: the carried root bundle
};

// Downloads one URL within `timeout_s` and parses it; never throws: any
// failure (bad URL, connection, TLS, time limit, status of 400 or above,
// body over MAX_SUBSCRIPTION_BYTES) becomes the error text.
boost::asio::awaitable<Download> fetch_one(net::HttpClient& client, std::string url,
                                           double timeout_s = FETCH_TIMEOUT_S);

// Merges downloads that finish in any order into what merging them in URL
// order gives: the first occurrence of a key, by URL order and then by
// position in its list, wins, with its name and source tag. Only the current
// owner of each key is kept, so memory follows the unique nodes rather than
// every node parsed.
class OrderedMerge {
 public:
  explicit OrderedMerge(std::size_t sources);
  OrderedMerge(OrderedMerge&&) noexcept;
  OrderedMerge& operator=(OrderedMerge&&) noexcept;
  ~OrderedMerge();
  // The download of the source at `index` (its place in the URL list); once per index.
  void add(std::size_t index, Download download);
  // Every source's entry in URL order (never-added ones as empty successes)
  // and the surviving nodes.
  [[nodiscard]] FetchResult finish() &&;

 private:
  struct State;  // the sources' kept nodes, packed, and the owner of each key
  std::unique_ptr<State> state_;
};

// The same for downloads given in URL order.
[[nodiscard]] FetchResult merge_downloads(std::vector<Download> downloads);

// Downloads all URLs at once through one client (User-Agent UA, direct, the
// client's default connection pool) and merges them in URL order. A source
// never makes the call fail; only the machinery can.
boost::asio::awaitable<FetchResult> fetch_all(std::vector<std::string> urls, double timeout_s = FETCH_TIMEOUT_S,
                                              FetchOptions options = {});
// The same, run to completion on a private event loop of the calling thread.
[[nodiscard]] FetchResult fetch_all_blocking(std::vector<std::string> urls, double timeout_s = FETCH_TIMEOUT_S,
                                             FetchOptions options = {});

}  // namespace brisvane::fetchers
