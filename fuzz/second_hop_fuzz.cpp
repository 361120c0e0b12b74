// WireGuard files come from anywhere: the reader must take any text, and
// whatever it makes a profile of must be one the engine and the store can
// hold.

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "engine/ini.h"
#include "engine/second_hop.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisvane;
  using namespace brisvane::engine::second_hop;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The reader itself takes any bytes; files reach parse_conf as UTF-8.
  (void)engine::ini::parse(bytes);
  const std::string text = text::decode_utf8_lossy(bytes);

  Profile profile;
  try {
    profile = parse_conf(text, "fuzz.conf");
  } catch (const SecondHopError&) {
    return 0;
  }
  if (profile.kind != KIND_IMPORT || profile.private_key.empty() || profile.peer_public_key.empty() ||
      profile.peer_host.empty() || profile.addresses.empty() || profile.peer_port < 1 || profile.peer_port > 65535 ||
      profile.mtu < 1 || profile.mtu > DEFAULT_MTU || !profile.reserved.empty()) {
    std::abort();
  }
  // Addresses are in their normal form: reading one again changes nothing.
  for (const std::string& address : profile.addresses) {
    const Outcome<std::string> again = address_with_prefix(address);
    if (!again || again.value() != address) {
      std::abort();
    }
  }
  // What is stored reads back as the same profile.
  const std::optional<Json> stored = parse_json(file_text(profile));
  if (!stored || Profile::from_json(*stored) != profile) {
    std::abort();
  }
  const Json endpoint = profile.endpoint("auto");
  if (endpoint["peers"].size() != 1 || endpoint["peers"][0].contains("reserved") ||
      endpoint["peers"][0].contains("pre_shared_key") == profile.pre_shared_key.empty()) {
    std::abort();
  }
  (void)dump_json(endpoint);
  return 0;
}
