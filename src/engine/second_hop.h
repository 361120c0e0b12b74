#pragma once
// The second hop («Двойная защита»): a WireGuard tunnel to a trusted server
// that runs through the free node pool, so that the node carries only
// encrypted traffic and websites see the trusted server's address.
//
// A profile comes from an imported WireGuard file or from a Cloudflare WARP
// registration. One profile at a time is stored, in second_hop.json of the
// data folder; it holds the interface's private key, so the file is the
// user's alone (0600) and nothing of a profile reaches the log but the WARP
// peer's host and port. Whether a stored profile is used is the caller's
// decision; endpoint("auto") is what the configuration builder inserts.
//
// Every failure leaves the stored profile as it was: only a complete new
// profile is saved, atomically. Failures the user should read are
// SecondHopError with a Russian message; the messages never quote a file's
// lines, only the first line of an Endpoint value that cannot be read.
//
// Threads: everything here may run on any thread; load() may meet a file
// being replaced and then finds the old one or the new one, never half.
//
// This header and second_hop.cpp need no event loop (the fuzz build compiles
// them alone); generate_keypair and register_warp live in second_hop_warp.cpp.

#include "core/clock.h"
#include "core/endpoints.h"
#include "core/failure.h"
#include "core/json.h"
#include "core/paths.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::engine::second_hop {

inline constexpr std::string_view KIND_IMPORT = "import";
inline constexpr std::string_view KIND_WARP = "warp";
inline constexpr std::string_view WARP_LABEL = "Cloudflare WARP";
// Tag of the WireGuard endpoint in the engine's configuration.
inline constexpr std::string_view TAG = "hop2";
// Every WARP profile's peer port, whatever the registration answer names.
inline constexpr int WARP_PORT = 2408;
inline constexpr double REQUEST_TIMEOUT_S = 20.0;
// The registration answer is a few kilobytes.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{1} << 20;
// The tunnel's MTU, and the largest an imported file may ask for.
inline constexpr int DEFAULT_MTU = 1280;
inline constexpr int KEEPALIVE_INTERVAL_S = 25;
inline constexpr std::chrono::milliseconds KEYPAIR_LIMIT{10'000};
// A WireGuard file is a few hundred bytes; one far larger is no such file.
inline constexpr std::size_t MAX_CONF_BYTES = std::size_t{64} * 1024;

struct Profile {
  std::string kind;                    // KIND_IMPORT or KIND_WARP
  std::string label;                   // the imported file's name with its extension, or WARP_LABEL
  std::string private_key;             // Base64, as in WireGuard files
  std::vector<std::string> addresses;  // interface addresses, each with its prefix length
  std::string peer_public_key;
  std::string peer_host;  // a name or an IP address, IPv6 without brackets
  int peer_port = 0;
  std::string pre_shared_key;  // "" when there is none
  std::vector<int> reserved;   // WARP's three reserved bytes; empty when there are none
  int mtu = DEFAULT_MTU;

  // The engine's WireGuard endpoint: tagged TAG, all addresses allowed,
  // kept alive every KEEPALIVE_INTERVAL_S, dialled through `detour`.
  [[nodiscard]] Json endpoint(std::string_view detour) const;

  // The stored object: the fields above, in this order, under their names.
  [[nodiscard]] Json to_json() const;
  // The profile of a stored object; none when it is not an object, lacks a
  // field other than pre_shared_key, reserved and mtu (which take their
  // defaults), holds a member that is not a field, or a field of another
  // type (reserved: integers 0-255; peer_port, mtu: integers).
  [[nodiscard]] static std::optional<Profile> from_json(const Json& stored);

  bool operator==(const Profile&) const = default;
};

// An interface address in normal form, with its prefix length: "10.2.0.2"
// becomes "10.2.0.2/32", "FD00:0:0::2/64" becomes "fd00::2/64" (host bits
// stay). The text is trimmed first. A Failure (ValueError) says what is
// wrong without quoting the text.
[[nodiscard]] Outcome<std::string> address_with_prefix(std::string_view text);

// The profile of a WireGuard file's text, of kind KIND_IMPORT under
// `label`. Throws SecondHopError: not INI, or without [Interface], [Peer],
// Endpoint, PrivateKey, PublicKey or Address ("это не похоже на
// WireGuard-конфиг: нет 'Peer'"); an address that is not one ("неверный
// адрес в конфиге: …"); an Endpoint that is not host:port with a host name
// or IP address and a port of 1-65535 ("непонятный Endpoint: '…'", the
// value's first line at most, cut short, and none that could be a key's
// line); a key that is not 32 bytes in Base64 ("неверный ключ в конфиге:
// PrivateKey …", never its value); an MTU that is not a positive whole
// number. An MTU above DEFAULT_MTU becomes DEFAULT_MTU.
[[nodiscard]] Profile parse_conf(std::string_view text, std::string label);

// Reads the WireGuard file at `path` (UTF-8, a leading byte-order mark
// skipped), parses it under its file name and saves it, replacing any
// stored profile. Throws SecondHopError as parse_conf does, and for what is
// not a regular file (a FIFO, a device: never waited on) or is larger than
// MAX_CONF_BYTES; FileError when the file cannot be read or the profile
// cannot be saved, ValueError when the file is not UTF-8.
Profile import_conf(const paths::DataDir& data, const std::filesystem::path& path);

// The profile of a WARP registration answer, with the private key the
// registration was made with. The peer's host is the answer's IPv4
// endpoint, else its host name, without the port; `default_host` when it
// names neither. Throws SecondHopError ("Cloudflare ответил без нужных
// полей (…)") for an answer that lacks config, its peers, the first peer's
// public key, the interface or its addresses, has one of another type, an
// address that is not one or a client_id that is not Base64.
[[nodiscard]] Profile warp_profile(std::string private_key, const Json& answer, std::string_view default_host);

// The registration request's body for `public_key` at the wall-clock time
// `wall_seconds`: one line, non-ASCII escaped.
[[nodiscard]] std::string registration_body(std::string_view public_key, double wall_seconds);

struct KeyPair {
  std::string private_key;
  std::string public_key;
};

// The pair in what `generate wg-keypair` printed: the values of the lines
// "PrivateKey: …" and "PublicKey: …", trimmed; none when one is missing or
// empty.
[[nodiscard]] std::optional<KeyPair> read_keypair(std::string_view output);

// A new pair made by the engine `exe` within `limit`. Throws SecondHopError
// ("sing-box не выдал ключи WireGuard") when it prints no pair, FileError
// when it cannot be started, TimeoutError (the engine is ended) when it does
// not finish in time.
[[nodiscard]] KeyPair generate_keypair(const std::filesystem::path& exe,
                                       std::chrono::milliseconds limit = KEYPAIR_LIMIT);

// Makes a key pair with the engine `exe`, registers its public key at
// env.warp_api (a POST of registration_body, User-Agent endpoints::WARP_UA,
// REQUEST_TIMEOUT_S, TLS verified against env.ca_bundle), saves the profile
// and logs its peer's host and port. Throws SecondHopError for a refusal
// (an error status: "Cloudflare отклонил регистрацию WARP (HTTP 403). …"),
// for a request that fails or an answer that is not JSON ("не удалось
// связаться с Cloudflare: …") and as warp_profile does; generate_keypair's
// failures and FileError of the save pass as they are. A stop requested
// through `stop` ends the request and throws async::Cancelled.
Profile register_warp(const std::filesystem::path& exe, const Environment& env, const paths::DataDir& data,
                      const Clock& clock, std::stop_token stop = {});

// second_hop.json's text: the stored object indented by one blank, lines
// ending in CR LF, non-ASCII as itself.
[[nodiscard]] std::string file_text(const Profile& profile);
// Writes second_hop.json (the data folder made first), replacing it
// atomically, readable by the user only. Throws FileError.
void save(const paths::DataDir& data, const Profile& profile);
// The stored profile; none when there is no file or it cannot be read as one.
[[nodiscard]] std::optional<Profile> load(const paths::DataDir& data);
// Deletes second_hop.json; a missing file is no error. Throws FileError.
void forget(const paths::DataDir& data);

}  // namespace brisvane::engine::second_hop
