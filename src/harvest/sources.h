#pragma once
// The user's list of subscription sources, sources.txt: one URL a line,
// "#" comments. A new installation starts from the built-in defaults, and
// sources written off as dead are taken out of user files.
//
// Threads: everything runs on the calling thread; the file has no lock (only
// a user-started scan writes it, the user may edit it between scans).

#include "core/paths.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::fetchers {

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
// the file cannot be read or written (a folder in its place included: a scan
// must never run silently without the user's sources), ValueError when it is
// not UTF-8.
[[nodiscard]] std::vector<std::string> load_sources(const paths::fs::path& file);

struct SyncChanges {
  std::vector<std::string> added;    // defaults appended, in the defaults' order
  std::vector<std::string> removed;  // retired entries taken out, in file order
};
// Appends the defaults missing from the file and removes retired entries,
// keeping every other line (comments and blanks included) as it was. Writes
// the file only when something changed. Throws as load_sources.
SyncChanges sync_defaults(const paths::fs::path& file);

}  // namespace brisvane::fetchers
