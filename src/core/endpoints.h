#pragma once
// The outside services the application leans on, one constant each, and the
// environment object that carries their addresses at run time.
//
// Units that call outside services take a `const Environment&` instead of
// reading the constants, so that tests and the lab can point every endpoint
// at loopback stand-ins (with a bundle that trusts their own CA). Release
// executables build the environment once with Environment::from_constants();
// no run-time switch of theirs redirects an endpoint or relaxes a digest.
//
// URL patterns hold named placeholders ("{n}", "{repo}", "{branch}",
// "{path}") that expand_url() fills in; values are inserted verbatim, so
// callers encode them for their position in the URL first.

#include <array>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane {

namespace endpoints {

// Connectivity check: plain HTTP on port 80, status 204 (200 accepted). Also
// the probe URL of every engine pool.
inline constexpr std::string_view HEALTH_URL = "http://cp.cloudflare.com/generate_204";
// The same check on a non-standard port (8080), which some nodes block.
inline constexpr std::string_view PORTS_CHECK_URL = "http://cp.cloudflare.com:8080/generate_204";
// Trace page of the same provider: "key=value" lines, the exit address after "ip=".
inline constexpr std::string_view TRACE_URL = "https://www.cloudflare.com/cdn-cgi/trace";
// Speed-test download of {n} bytes.
inline constexpr std::string_view SPEED_URL = "https://speed.cloudflare.com/__down?bytes={n}";

// An IP geolocation service and the answer members it names the exit
// address and its two-letter country by.
struct MetaService {
  std::string_view url;
  std::string_view address_field;
  std::string_view country_field;
};
// Tried in this order.
inline constexpr std::array<MetaService, 2> META_ENDPOINTS{{
    {"http://ip-api.com/json/?fields=query,countryCode", "query", "countryCode"},
    {"https://ipinfo.io/json", "ip", "country"},
}};

// Domestic sites by exit country: a state-services portal and the national
// railway. Checked without certificate verification, redirects not followed.
struct CountrySites {
  std::string_view country;
  std::array<std::string_view, 2> urls;
};
inline constexpr std::array<CountrySites, 1> LOCAL_SITES{{
    {"RU", {"https://www.gosuslugi.ru/", "https://www.rzd.ru/"}},
}};

// Public STUN server (UDP).
struct HostPort {
  std::string_view host;
  int port = 0;
};
inline constexpr HostPort STUN_SERVER{"stun.l.google.com", 19302};

// GitHub repository search (query keys "q", "sort", "per_page"; no credentials).
inline constexpr std::string_view SEARCH_URL = "https://api.github.com/search/repositories";
// jsDelivr's flat file listing of one branch of a GitHub repository.
inline constexpr std::string_view LISTING_URL =
    "https://data.jsdelivr.com/v1/packages/gh/{repo}@{branch}?structure=flat";
// GitHub's raw-file host; {path} begins with "/". Also the host of the built-in sources.
inline constexpr std::string_view RAW_URL = "https://raw.githubusercontent.com/{repo}/{branch}{path}";

// The pinned engine release and the digests of each platform's archive and
// of the executable inside it.
inline constexpr std::string_view ENGINE_VERSION = "1.13.19";
inline constexpr std::string_view ENGINE_WINDOWS_ZIP_URL =
    "https://github.com/SagerNet/sing-box/releases/download/v1.13.19/sing-box-1.13.19-windows-amd64.zip";
inline constexpr std::string_view ENGINE_WINDOWS_ZIP_SHA256 =
    "e011a4def2f5e2b143ed54adb2b1a20a6be407806ab4442f3667f1dd817a2c8d";
inline constexpr std::string_view ENGINE_WINDOWS_EXE_SHA256 =
    "a4476dd768168a77e249050066bb32774addefcc37da123978623e7b2819de28";
inline constexpr std::string_view ENGINE_LINUX_TGZ_URL =
    "https://github.com/SagerNet/sing-box/releases/download/v1.13.19/sing-box-1.13.19-linux-amd64.tar.gz";
inline constexpr std::string_view ENGINE_LINUX_TGZ_SHA256 =
    "ef88a9e577d474210867bd708933d042e9b70106529df2656182c9db90106aa1";
inline constexpr std::string_view ENGINE_LINUX_EXE_SHA256 =
    "7e9dcd7239c49478a576d79f272751e5ed1c2aba7cc08ab1b2bd69c00c904ba1";

// The archive of the platform this build runs on: the zip on Windows, the
// tar.gz on Linux.
#ifdef _WIN32
inline constexpr std::string_view ENGINE_ARCHIVE_URL = ENGINE_WINDOWS_ZIP_URL;
inline constexpr std::string_view ENGINE_ARCHIVE_SHA256 = ENGINE_WINDOWS_ZIP_SHA256;
inline constexpr std::string_view ENGINE_EXE_SHA256 = ENGINE_WINDOWS_EXE_SHA256;
#else
inline constexpr std::string_view ENGINE_ARCHIVE_URL = ENGINE_LINUX_TGZ_URL;
inline constexpr std::string_view ENGINE_ARCHIVE_SHA256 = ENGINE_LINUX_TGZ_SHA256;
inline constexpr std::string_view ENGINE_EXE_SHA256 = ENGINE_LINUX_EXE_SHA256;
#endif
inline constexpr double ENGINE_DOWNLOAD_TIMEOUT_S = 180.0;

// Linux: the folder of the engine's copy that carries TUN mode's rights
// (engine/tun_engine.h). A system folder that only root may write, so that
// no user can replace the copy.
inline constexpr std::string_view TUN_ENGINE_DIR = "/usr/local/libexec/brisvane";

// Cloudflare WARP device registration (JSON POST).
inline constexpr std::string_view WARP_API = "https://api.cloudflareclient.com/v0a5641/reg";
// Peer host when the registration answer names none; the port is always 2408.
inline constexpr std::string_view WARP_DEFAULT_HOST = "engage.cloudflareclient.com";

// The subscription sources a new installation starts with, on the raw-file
// host, in this order (the first source owns a server that several list).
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

// Sources written off as dead: the source list's sync takes them out of user files.
inline constexpr std::array<std::string_view, 7> RETIRED_SOURCES = {
    "https://raw.githubusercontent.com/peasoft/NoMoreWalls/master/list.txt",
    "https://raw.githubusercontent.com/freefq/free/master/v2",
    "https://raw.githubusercontent.com/sashalsk/V2Ray/main/V2Config_64base",
    "https://raw.githubusercontent.com/vveg26/chromego_merge/main/sub/shadowrocket_base64.txt",
    "https://raw.githubusercontent.com/aiboboxx/v2rayfree/main/v2",
    "https://raw.githubusercontent.com/soroushmirzaei/telegram-configs-collector/main/splitted/mixed",
    "https://raw.githubusercontent.com/Kolandone/v2raycollector/main/config_lite.txt",
};

// User-Agent headers.
inline constexpr std::string_view SUBSCRIPTION_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) brisvane/0.1";
inline constexpr std::string_view DISCOVERY_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) brisvane/0.2";
inline constexpr std::string_view ENGINE_UA = "brisvane";
inline constexpr std::string_view WARP_UA = "brisvane/0.2";

}  // namespace endpoints

// The run-time copy of MetaService.
struct MetaEndpoint {
  std::string url;
  std::string address_field;
  std::string country_field;
};

// The run-time copy of CountrySites.
struct LocalSites {
  std::string country;  // upper-case code
  std::vector<std::string> urls;
};

// What the engine installation accepts: one archive and one executable.
struct EnginePin {
  std::string version;
  std::string archive_url;
  std::string archive_sha256;  // lowercase hex
  std::string exe_sha256;      // lowercase hex
};

// Every outside address the application uses, plus the engine pin. A plain
// value: build it once, then pass it by const reference; it is only read, so
// any thread may share it.
struct Environment {
  std::string health_url;
  std::string ports_check_url;
  std::string trace_url;
  std::string speed_url;  // pattern with {n}
  std::vector<MetaEndpoint> meta_endpoints;
  std::vector<LocalSites> local_sites;
  std::string stun_host;
  int stun_port = 0;
  std::string search_url;
  std::string listing_url;  // pattern with {repo} and {branch}
  std::string raw_url;      // pattern with {repo}, {branch} and {path}
  EnginePin engine;
  // Where the copy of the engine that carries TUN mode's rights lies, on a
  // system that gives them to the engine alone (Linux): the fixed system
  // folder, or a folder of the tests or the lab. Empty: no such folder.
  std::filesystem::path tun_engine_dir;
  std::string warp_api;
  std::string warp_default_host;
  // The subscription sources a new sources.txt starts with, and those written off.
  std::vector<std::string> default_sources;
  std::vector<std::string> retired_sources;
  // The PEM bundle of roots that every verified HTTPS request of this
  // environment trusts, and nothing else: the carried bundle beside the
  // executables, or the CA of the tests and the lab.
  std::filesystem::path ca_bundle;

  // The real services, from the constants above, trusting `ca_bundle`.
  [[nodiscard]] static Environment from_constants(std::filesystem::path ca_bundle);

  // Domestic sites of a country code (upper case); empty when the country has none.
  [[nodiscard]] std::span<const std::string> local_sites_of(std::string_view country) const;
};

// `pattern` with every "{name}" of `values` replaced by its value. Unknown
// placeholders stay as written.
[[nodiscard]] std::string expand_url(std::string_view pattern,
                                     std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace brisvane
