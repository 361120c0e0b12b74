// Second-hop profiles without the network: the address rule, WireGuard
// files and their faults, WARP answers, the endpoint object as text, the
// registration body, the engine's key-pair output, and the stored file.

#include "engine/second_hop.h"
#include "core/errors.h"
#include "core/files.h"
#include "support/os_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brisvane::engine::second_hop {
namespace {

namespace fs = std::filesystem;

// The three keys differ, so a value that lands in the wrong field fails the comparison. Each has
// 44 characters, the Base64 length of 32 bytes.
const std::string PRIVATE_KEY = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
const std::string PUBLIC_KEY = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string PRESHARED_KEY = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

// A provider's file as they come: comments, DNS and AllowedIPs that the
// profile ignores, blanks around delimiters.
std::string conf(const std::string& interface_extra = "", const std::string& peer_extra = "",
                 const std::string& endpoint = "Endpoint = 203.0.113.9:51820\n") {
  // interface_extra lands at the end of [Interface] and peer_extra at the end of [Peer], each
  // after the standard lines. A key repeated there therefore comes last, and the last value is the
  // one that counts.
  return "# Provider: example\n[Interface]\nPrivateKey = " + PRIVATE_KEY + "\nAddress = 10.2.0.2/32\nDNS = 10.2.0.1\n" +
         interface_extra + "\n[Peer]\n# NL#1\nPublicKey = " + PUBLIC_KEY + "\nAllowedIPs = 0.0.0.0/0, ::/0\n" +
         endpoint + peer_extra;
}

// Returns the text of the refusal. Only SecondHopError is caught, so an error of another type
// fails the test by itself.
std::string message_of(const std::string& text) {
  try {
    (void)parse_conf(text, "wg.conf");
  } catch (const SecondHopError& e) {
    return e.what();
  }
  // No expected message equals this text, so a file accepted by mistake shows up as a mismatch.
  return "(принят)";
}

// A profile with every required field set. The extras are the two optional ones, the preshared key
// and the reserved bytes, so callers can check both their presence and their absence. The MTU of
// 1200 differs from the default, which lets a test tell a stored value from a filled-in one.
Profile sample(bool extras) {
  Profile profile;
  profile.kind = "import";
  profile.label = "нидерланды.conf";
  profile.private_key = PRIVATE_KEY;
  profile.addresses = {"10.2.0.2/32", "fd00::2/128"};
  profile.peer_public_key = PUBLIC_KEY;
  profile.peer_host = "3fff::1";
  profile.peer_port = 443;
  if (extras) {
    profile.pre_shared_key = PRESHARED_KEY;
    profile.reserved = {1, 2, 3};
  }
  profile.mtu = 1200;
  return profile;
}

TEST(SecondHopAddresses, TakeTheirNormalFormWithAPrefixLength) {
  const std::pair<const char*, const char*> good[] = {
      {"10.2.0.2", "10.2.0.2/32"},
      {" 10.2.0.2/24\t", "10.2.0.2/24"},  // host bits stay
      {"10.0.0.1/032", "10.0.0.1/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"FD00:0:0::2", "fd00::2/128"},
      {"fd00::2/64", "fd00::2/64"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1/128"},  // the first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1/128"},        // the longest run
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7/128"},         // a single zero group stays
      {"::", "::/128"},
      {"::1", "::1/128"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0/128"},
      {"::ffff:192.0.2.1", "::ffff:c000:201/128"},
  };
  for (const auto& [text, expected] : good) {
    const Outcome<std::string> address = address_with_prefix(text);
    // ASSERT stops here on a refusal, since the next line needs the value.
    ASSERT_TRUE(address) << text << ": " << address.failure().message;
    EXPECT_EQ(address.value(), expected) << text;
  }
  // The address is judged apart from its prefix, and the message says which part is at fault. A
  // sign or a second slash makes the prefix no number, while twenty digits are still a number,
  // just one above the limit.
  const std::pair<const char*, const char*> bad[] = {
      {"10.0.0.256", "не IPv4- и не IPv6-адрес"},
      {"010.0.0.1", "не IPv4- и не IPv6-адрес"},
      {"10.0.0", "не IPv4- и не IPv6-адрес"},
      {"vpn.example", "не IPv4- и не IPv6-адрес"},
      {"", "не IPv4- и не IPv6-адрес"},
      {"1::2::3", "не IPv4- и не IPv6-адрес"},
      {"1:2:3:4:5:6:7:8:9", "не IPv4- и не IPv6-адрес"},
      {"1:2:3:4:5:6:7:8::", "не IPv4- и не IPv6-адрес"},
      {"12345::1", "не IPv4- и не IPv6-адрес"},
      {"fe80::1%eth0", "не IPv4- и не IPv6-адрес"},
      {"10.0.0.1/", "длина префикса не число"},
      {"10.0.0.1/24/2", "длина префикса не число"},
      {"10.0.0.1/-1", "длина префикса не число"},
      {"10.0.0.1/33", "длина префикса больше 32"},
      {"fd00::/129", "длина префикса больше 128"},
      {"fd00::/99999999999999999999", "длина префикса больше 128"},
  };
  for (const auto& [text, expected] : bad) {
    const Outcome<std::string> address = address_with_prefix(text);
    ASSERT_FALSE(address) << text;
    EXPECT_EQ(address.failure().message, expected) << text;
  }
}

TEST(SecondHopImport, AWireGuardFileBecomesAProfile) {
  // What the plain file must give. The address gains its /32, the label is the name passed in, and
  // the MTU is 1280 although the file has none.
  Profile expected;
  expected.kind = "import";
  expected.label = "wg.conf";
  expected.private_key = PRIVATE_KEY;
  expected.addresses = {"10.2.0.2/32"};
  expected.peer_public_key = PUBLIC_KEY;
  expected.peer_host = "203.0.113.9";
  expected.peer_port = 51820;
  expected.mtu = 1280;
  EXPECT_EQ(parse_conf(conf(), "wg.conf"), expected);

  // Each variant pairs a changed file with the change it makes to the expected profile; an empty
  // change means the file must read just as the plain one does.
  struct Variant {
    const char* what;
    std::string text;
    void (*change)(Profile&);
  };
  // The MTU is capped, not refused: 1420 and a number too big for any integer both give 1280,
  // while 1200 stays. An indented line continues the value above it, so an address list may span
  // lines, and its empty parts are skipped.
  const Variant variants[] = {
      {"two addresses", conf("Address = 10.2.0.2, fd00::2\n"),
       [](Profile& p) {
         p.addresses = {"10.2.0.2/32", "fd00::2/128"};
       }},
      {"addresses over continuation lines, blank parts skipped", conf("Address = 10.2.0.2,\n  , fd00::2,\n"),
       [](Profile& p) {
         p.addresses = {"10.2.0.2/32", "fd00::2/128"};
       }},
      {"an MTU above the limit", conf("MTU = 1420\n"), [](Profile&) {}},
      {"an MTU below it", conf("MTU = 1200\n"), [](Profile& p) { p.mtu = 1200; }},
      {"an MTU written as a script may write it", conf("MTU = +1_200\n"), [](Profile& p) { p.mtu = 1200; }},
      {"an MTU beyond any integer", conf("MTU = 99999999999999999999999\n"), [](Profile&) {}},
      {"an IPv6 endpoint", conf("", "", "Endpoint = [3fff::1]:443\n"),
       [](Profile& p) {
         // The brackets only set the address apart from the port and are not kept in the host.
         p.peer_host = "3fff::1";
         p.peer_port = 443;
       }},
      {"a host name endpoint with blanks", conf("", "", "Endpoint =  nl-free-01.example.net:1194  \n"),
       [](Profile& p) {
         p.peer_host = "nl-free-01.example.net";
         p.peer_port = 1194;
       }},
      {"a preshared key", conf("", "PresharedKey =  " + PRESHARED_KEY + " \n"),
       [](Profile& p) { p.pre_shared_key = PRESHARED_KEY; }},
      {"of several peers each key's last value", conf("", "[Peer]\nEndpoint = 198.51.100.1:1\n"),
       [](Profile& p) {
         // The second [Peer] section has nothing but an Endpoint, so the public key still comes
         // from the first.
         p.peer_host = "198.51.100.1";
         p.peer_port = 1;
       }},
      {"CR LF lines",
       [] {
         std::string text = conf();
         std::string out;
         for (const char c : text) {
           // Every LF becomes CR LF. A CR left at the end of a value would spoil the keys and the
           // port.
           out += c == '\n' ? std::string("\r\n") : std::string(1, c);
         }
         return out;
       }(),
       [](Profile&) {}},
  };
  for (const Variant& variant : variants) {
    Profile want = expected;
    variant.change(want);
    // A refusal is caught here so that it is reported under the variant's name and the remaining
    // variants still run.
    try {
      EXPECT_EQ(parse_conf(variant.text, "wg.conf"), want) << variant.what;
    } catch (const SecondHopError& e) {
      ADD_FAILURE() << variant.what << ": " << e.what();
    }
  }
}

TEST(SecondHopImport, EveryFaultOfAFileHasItsMessage) {
  const std::string interface = "[Interface]\nPrivateKey = " + PRIVATE_KEY + "\nAddress = 10.2.0.2\n";
  const std::string peer = "[Peer]\nPublicKey = " + PUBLIC_KEY + "\nEndpoint = 203.0.113.9:51820\n";
  // The rows also fix the order of the checks, because a file with several faults reports the
  // first. Sections come before keys, Endpoint before PrivateKey, and the addresses are parsed
  // before the endpoint. Section names are matched with their case, so [peer] is not Peer. Of the
  // bad keys, one is 40 characters, valid Base64 for only 30 bytes, and one has the right length
  // but a character outside the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", "это не похоже на WireGuard-конфиг: нет 'Interface'"},
      {"PrivateKey = " + PRIVATE_KEY + "\n", "это не похоже на WireGuard-конфиг: нет заголовка секции перед строкой 1"},
      {"{\"peers\": []}", "это не похоже на WireGuard-конфиг: нет заголовка секции перед строкой 1"},
      {interface + "junk line\n" + peer, "это не похоже на WireGuard-конфиг: нет «=» или «:» в строке 4"},
      {peer, "это не похоже на WireGuard-конфиг: нет 'Interface'"},
      {interface, "это не похоже на WireGuard-конфиг: нет 'Peer'"},
      {interface + "[peer]\nPublicKey = " + PUBLIC_KEY + "\n", "это не похоже на WireGuard-конфиг: нет 'Peer'"},
      // The first missing one counts: Endpoint is asked for before the keys.
      {"[Interface]\nAddress = 10.2.0.2\n[Peer]\nPublicKey = " + PUBLIC_KEY + "\n",
       "это не похоже на WireGuard-конфиг: нет 'Endpoint'"},
      {interface + "[Peer]\nPublicKey = " + PUBLIC_KEY + "\nEndpoint =\n",
       "это не похоже на WireGuard-конфиг: нет 'Endpoint'"},
      {"[Interface]\nAddress = 10.2.0.2\n" + peer, "это не похоже на WireGuard-конфиг: нет 'PrivateKey'"},
      {interface + "[Peer]\nEndpoint = 203.0.113.9:51820\n", "это не похоже на WireGuard-конфиг: нет 'PublicKey'"},
      {"[Interface]\nPrivateKey = " + PRIVATE_KEY + "\n" + peer, "это не похоже на WireGuard-конфиг: нет 'Address'"},
      {"[Interface]\nPrivateKey = " + PRIVATE_KEY + "\nAddress = , ,\n" + peer,
       "это не похоже на WireGuard-конфиг: нет 'Address'"},
      {"[Interface]\nPrivateKey = " + PRIVATE_KEY + "\nAddress = 10.2.0.2, 10.0.0.300\n" + peer,
       "неверный адрес в конфиге: адрес №2 в Address: не IPv4- и не IPv6-адрес"},
      {"[Interface]\nPrivateKey = " + PRIVATE_KEY + "\nAddress = 10.2.0.2/40\n" + peer,
       "неверный адрес в конфиге: адрес №1 в Address: длина префикса больше 32"},
      // Addresses are read before the endpoint.
      {"[Interface]\nPrivateKey = " + PRIVATE_KEY + "\nAddress = nonsense\n[Peer]\nPublicKey = " + PUBLIC_KEY +
           "\nEndpoint = nonsense\n",
       "неверный адрес в конфиге: адрес №1 в Address: не IPv4- и не IPv6-адрес"},
      {conf("", "", "Endpoint = vpn.example.com\n"), "непонятный Endpoint: 'vpn.example.com'"},
      {conf("", "", "Endpoint = :51820\n"), "непонятный Endpoint: ':51820'"},
      {conf("", "", "Endpoint = vpn.example.com:\n"), "непонятный Endpoint: 'vpn.example.com:'"},
      {conf("", "", "Endpoint = vpn.example.com:51x\n"), "непонятный Endpoint: 'vpn.example.com:51x'"},
      {conf("", "", "Endpoint = []:51820\n"), "непонятный Endpoint: '[]:51820'"},
      {conf("", "", "Endpoint = vpn.example.com:70000\n"), "непонятный Endpoint: 'vpn.example.com:70000'"},
      {conf("", "", "Endpoint = vpn.example.com:0\n"), "непонятный Endpoint: 'vpn.example.com:0'"},
      // A value continues on the indented lines under it: a key line among
      // them is never quoted, nor is more than the first line.
      {conf("", "", "Endpoint = vpn.example.com:51820\n    PresharedKey = " + PRESHARED_KEY + "\n"),
       "непонятный Endpoint: 'vpn.example.com:51820' (и под ним строки с отступом: они читаются как продолжение "
       "значения)"},
      {conf("", "", "Endpoint =\n  PrivateKey = " + PRIVATE_KEY + "\n"),
       "непонятный Endpoint: (значение не показано: похоже на строку ключа)"},
      {conf("", "", "Endpoint = " + std::string(100, 'x') + "\n"),
       "непонятный Endpoint: '" + std::string(80, 'x') + "…'"},
      // Neither a host name nor an IP address.
      {conf("", "", "Endpoint = vpn example.com:51820\n"), "непонятный Endpoint: 'vpn example.com:51820'"},
      {conf("", "", "Endpoint = 203.0.113.900:51820\n"), "непонятный Endpoint: '203.0.113.900:51820'"},
      {conf("", "", "Endpoint = -vpn.example.com:51820\n"), "непонятный Endpoint: '-vpn.example.com:51820'"},
      {conf("", "", "Endpoint = [3fff::1::2]:443\n"), "непонятный Endpoint: '[3fff::1::2]:443'"},
      // Keys are 32 bytes in Base64, and named, never shown, when they are not.
      {"[Interface]\nPrivateKey = " + PRIVATE_KEY.substr(0, 40) + "\nAddress = 10.2.0.2\n" + peer,
       "неверный ключ в конфиге: PrivateKey — не ключ WireGuard (32 байта в Base64)"},
      {interface + "[Peer]\nPublicKey = " + PUBLIC_KEY + "AAAA\nEndpoint = 203.0.113.9:51820\n",
       "неверный ключ в конфиге: PublicKey — не ключ WireGuard (32 байта в Base64)"},
      {conf("", "PresharedKey = " + PRESHARED_KEY.substr(0, 42) + "!=\n"),
       "неверный ключ в конфиге: PresharedKey — не ключ WireGuard (32 байта в Base64)"},
      {"[Interface]\nPrivateKey = " + PRIVATE_KEY + "\n  " + PRIVATE_KEY + "\nAddress = 10.2.0.2\n" + peer,
       "неверный ключ в конфиге: PrivateKey — не ключ WireGuard (32 байта в Base64)"},
      {conf("MTU = 1280.5\n"), "неверный MTU в конфиге: нужно целое положительное число"},
      {conf("MTU = auto\n"), "неверный MTU в конфиге: нужно целое положительное число"},
      {conf("MTU = -1280\n"), "неверный MTU в конфиге: нужно целое положительное число"},
      {conf("MTU = 0\n"), "неверный MTU в конфиге: нужно целое положительное число"},
      {conf("MTU =\n"), "неверный MTU в конфиге: нужно целое положительное число"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string message = message_of(text);
    EXPECT_EQ(message, expected) << text;
    // No message may quote a key, not even in part: the first ten characters of each are searched
    // for, so a shortened quote is caught as well.
    for (const std::string& key : {PRIVATE_KEY, PUBLIC_KEY, PRESHARED_KEY}) {
      EXPECT_EQ(message.find(key.substr(0, 10)), std::string::npos) << text;
    }
  }
}

TEST(SecondHopImport, ImportsAFileAndFailuresKeepTheStoredProfile) {
  const testing::TempDir home;
  const paths::DataDir data = paths::DataDir::at(home.path() / "brisvane");
  const fs::path file = home.path() / "Proton NL-FREE#7.conf";
  // The file starts with a UTF-8 byte order mark, which must not become part of the first line.
  files::write_file(file, "\xEF\xBB\xBF" + conf("MTU = 1200\n"));

  const Profile imported = import_conf(data, file);
  EXPECT_EQ(imported.label, "Proton NL-FREE#7.conf");
  EXPECT_EQ(imported.mtu, 1200);
  // The import both returns the profile and stores it; the two must agree.
  EXPECT_EQ(load(data), imported);
  // The raw bytes, not the parsed profile, are kept for comparison, so even a rewrite with equal
  // meaning but other formatting would be noticed.
  const std::string stored = files::read_file(data.second_hop_file).value();

  struct Failing {
    const char* what;
    std::string bytes;  // none written: the file is missing
    std::string_view kind;
  };
  // The kinds differ by the stage that fails: reading the file, decoding it as UTF-8, or making
  // sense of it. The oversized file is a good profile followed by a long comment, so its size is
  // the only reason to refuse it.
  const Failing failing[] = {
      {"not WireGuard", "[Interface]\n", "SecondHopError"},
      {"not UTF-8", "[Interface]\nPrivateKey = \xff\xfe\n", "ValueError"},
      {"missing", "", "FileError"},
      {"larger than a WireGuard file can be", conf() + "#" + std::string(MAX_CONF_BYTES, ' ') + "\n", "SecondHopError"},
  };
  for (const Failing& f : failing) {
    const fs::path other = home.path() / "other.conf";
    // The file of the previous case would otherwise still be there for the one that needs it
    // missing. Removing a file that does not exist is no error.
    fs::remove(other);
    if (!f.bytes.empty()) {
      files::write_file(other, f.bytes);
    }
    try {
      (void)import_conf(data, other);
      ADD_FAILURE() << f.what;
    } catch (const Error& e) {
      // Any of the program's errors is caught and compared by its kind, so a wrong kind is
      // reported with its message.
      EXPECT_EQ(e.kind(), f.kind) << f.what << ": " << e.what();
    }
    EXPECT_EQ(files::read_file(data.second_hop_file), stored) << f.what;
  }

  // What is not a regular file is refused without being read: a FIFO is
  // never waited on, a device never read to its end.
  std::vector<std::pair<std::string, fs::path>> unfit = {{"a folder", home.path()}};
#ifdef _WIN32
  // NUL is a reserved device name on Windows, whatever the folder.
  unfit.emplace_back("a device", "NUL");
#else
  // Reading this device never reaches an end.
  unfit.emplace_back("a device", "/dev/zero");
#endif
  // Where no FIFO can be made, the case is left out.
  if (const fs::path fifo = home.path() / "fifo.conf"; testing::make_fifo(fifo)) {
    unfit.emplace_back("a FIFO", fifo);
  }
  for (const auto& [what, path] : unfit) {
    std::promise<std::string> kind;
    // The future has to be taken before the promise is moved into the thread.
    std::future<std::string> answered = kind.get_future();
    // The import runs in a thread of its own because a blocked read cannot be called off.
    // std::async would not do, as its future waits for the task when destroyed. The thread may
    // outlive this loop, so it holds its own copies of the folder and path, and the lambda is
    // mutable because answering changes the promise.
    std::thread([data, path = path, kind = std::move(kind)]() mutable {
      try {
        (void)import_conf(data, path);
        // Reached only if the import was accepted; the comparison below then fails and shows this
        // word.
        kind.set_value("none");
      } catch (const Error& e) {
        kind.set_value(std::string(e.kind()));
      } catch (const std::exception& e) {
        // An exception that left the thread would end the whole program, so errors of other types
        // are turned into an answer too.
        kind.set_value(e.what());
      }
    }).detach();
    // The thread is left behind if it hangs: the test's end ends it.
    if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << what << ": the import waits";
      // Asking for the answer now would block the test just as the import is blocked.
      continue;
    }
    EXPECT_EQ(answered.get(), "SecondHopError") << what;
    EXPECT_EQ(files::read_file(data.second_hop_file), stored) << what;
  }

  // A new profile replaces the old one, whatever its kind.
  files::write_file(file, conf("", "", "Endpoint = [3fff::1]:443\n"));
  // The replacement has no MTU line and another host; reading the host back from the store shows
  // that the new file took the old one's place.
  EXPECT_EQ(import_conf(data, file).peer_host, "3fff::1");
  EXPECT_EQ(load(data)->peer_host, "3fff::1");
}

TEST(SecondHopEndpoint, IsTheEnginesWireGuardEndpointInItsOrder) {
  // The comparison is made on text, so the order of the keys counts as well as their values. This
  // profile has neither optional field, and neither may appear in the peer, not even as an empty
  // one.
  EXPECT_EQ(dump_json(sample(false).endpoint("auto")),
            R"({"type": "wireguard", "tag": "hop2", "mtu": 1200, "address": ["10.2.0.2/32", "fd00::2/128"], )"
            R"("private_key": ")" +
                PRIVATE_KEY + R"(", "peers": [{"address": "3fff::1", "port": 443, "public_key": ")" + PUBLIC_KEY +
                R"(", "allowed_ips": ["0.0.0.0/0", "::/0"], "persistent_keepalive_interval": 25}], )"
                R"("detour": "auto"})");
  // With the extras set, the preshared key and the reserved bytes follow the keepalive interval
  // inside the peer; the bytes are written as a list of numbers.
  EXPECT_EQ(dump_json(sample(true).endpoint("pool")["peers"]),
            R"([{"address": "3fff::1", "port": 443, "public_key": ")" + PUBLIC_KEY +
                R"(", "allowed_ips": ["0.0.0.0/0", "::/0"], "persistent_keepalive_interval": 25, )"
                R"("pre_shared_key": ")" +
                PRESHARED_KEY + R"(", "reserved": [1, 2, 3]}])");
  // The argument is passed on as the detour, whatever outbound it names.
  EXPECT_EQ(sample(true).endpoint("pool")["detour"], "pool");
}

// A registration answer in the service's shape, with what a test changes.
Json warp_answer() {
  // Every call parses a new object, so a test can edit its answer without affecting the next. The
  // v6 address is deliberately in long form with a capital letter, and the endpoints carry ports
  // that must not reach the profile. Fields the profile has no use for, such as the account, are
  // there to be ignored.
  return Json::parse(R"({
    "id": "device", "type": "a", "key": "client-public-key",
    "config": {
      "client_id": "3q2+7w==",
      "peers": [{"public_key": "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=",
                 "endpoint": {"v4": "162.159.192.1:0", "v6": "[2606:4700:d0::a29f:c001]:0",
                              "host": "engage.cloudflareclient.com:2408"}}],
      "interface": {"addresses": {"v4": "172.16.0.2", "v6": "2606:4700:110:8A36:0:0:0:2"}},
      "services": {"http_proxy": "172.16.0.1:2480"}
    },
    "account": {"id": "a", "account_type": "free"}
  })");
}

TEST(SecondHopWarp, AnAnswerBecomesAWarpProfile) {
  Profile expected;
  expected.kind = "warp";
  expected.label = "Cloudflare WARP";
  expected.private_key = PRIVATE_KEY;
  // Both addresses pass through the same normal form as those of a file: 8A36:0:0:0:2 becomes
  // 8a36::2/128.
  expected.addresses = {"172.16.0.2/32", "2606:4700:110:8a36::2/128"};
  expected.peer_public_key = "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=";
  expected.peer_host = "162.159.192.1";
  // A fixed port: the v4 endpoint in the answer says 0, and the variant below that says 500 still
  // expects 2408.
  expected.peer_port = 2408;
  expected.reserved = {0xde, 0xad, 0xbe};  // four bytes in client_id, the first three kept
  expected.mtu = 1280;
  EXPECT_EQ(warp_profile(PRIVATE_KEY, warp_answer(), "default.example"), expected);

  struct Variant {
    const char* what;
    void (*edit)(Json&);
    void (*change)(Profile&);
  };
  // The host is chosen in order: the v4 endpoint, then the host name, then the default passed in,
  // with an empty text counting as absent. The v6 endpoint is not tried: it is still there when v4
  // is removed, yet the host name is used. The client_id may be missing or empty, which leaves no
  // reserved bytes.
  const Variant variants[] = {
      {"no v4: the host name without its port", [](Json& a) { a["config"]["peers"][0]["endpoint"].erase("v4"); },
       [](Profile& p) { p.peer_host = "engage.cloudflareclient.com"; }},
      {"an empty v4 counts as none", [](Json& a) { a["config"]["peers"][0]["endpoint"]["v4"] = ""; },
       [](Profile& p) { p.peer_host = "engage.cloudflareclient.com"; }},
      {"no endpoint: the default host", [](Json& a) { a["config"]["peers"][0].erase("endpoint"); },
       [](Profile& p) { p.peer_host = "default.example"; }},
      {"a host without a port", [](Json& a) { a["config"]["peers"][0]["endpoint"]["v4"] = "162.159.193.5"; },
       [](Profile& p) { p.peer_host = "162.159.193.5"; }},
      {"the answer's port is never used", [](Json& a) { a["config"]["peers"][0]["endpoint"]["v4"] = "1.2.3.4:500"; },
       [](Profile& p) { p.peer_host = "1.2.3.4"; }},
      {"no client_id", [](Json& a) { a["config"].erase("client_id"); }, [](Profile& p) { p.reserved.clear(); }},
      {"an empty client_id", [](Json& a) { a["config"]["client_id"] = ""; }, [](Profile& p) { p.reserved.clear(); }},
      {"only a v6 address", [](Json& a) { a["config"]["interface"]["addresses"].erase("v4"); },
       [](Profile& p) { p.addresses = {"2606:4700:110:8a36::2/128"}; }},
      {"an empty v4 address is skipped", [](Json& a) { a["config"]["interface"]["addresses"]["v4"] = ""; },
       [](Profile& p) { p.addresses = {"2606:4700:110:8a36::2/128"}; }},
  };
  for (const Variant& variant : variants) {
    // A new answer and a new copy of the expected profile for each variant keep the edits from
    // adding up.
    Json answer = warp_answer();
    variant.edit(answer);
    Profile want = expected;
    variant.change(want);
    try {
      EXPECT_EQ(warp_profile(PRIVATE_KEY, answer, "default.example"), want) << variant.what;
    } catch (const SecondHopError& e) {
      ADD_FAILURE() << variant.what << ": " << e.what();
    }
  }
}

TEST(SecondHopWarp, AnAnswerWithoutWhatItNeedsIsRefused) {
  // Each edit spoils one place, and the message must name it by its path. Missing, of the wrong
  // type and unreadable are told apart. An optional field is still checked when present: a
  // client_id that is a number, or Base64 without its padding such as "3q2", is refused, though
  // none at all would be accepted. Either address may be left out, but not both.
  const std::pair<void (*)(Json&), const char*> cases[] = {
      {[](Json& a) { a = Json::array(); }, "нет config"},
      {[](Json& a) { a.erase("config"); }, "нет config"},
      {[](Json& a) { a["config"] = "x"; }, "config не объект"},
      {[](Json& a) { a["config"].erase("peers"); }, "нет config.peers"},
      {[](Json& a) { a["config"]["peers"] = Json::object(); }, "config.peers не список"},
      {[](Json& a) { a["config"]["peers"] = Json::array(); }, "нет config.peers[0]"},
      {[](Json& a) { a["config"]["peers"][0] = 7; }, "config.peers[0] не объект"},
      {[](Json& a) { a["config"].erase("interface"); }, "нет config.interface"},
      {[](Json& a) { a["config"]["interface"].erase("addresses"); }, "нет config.interface.addresses"},
      {[](Json& a) { a["config"]["interface"]["addresses"] = Json::array(); }, "config.interface.addresses не объект"},
      {[](Json& a) { a["config"]["peers"][0].erase("public_key"); }, "нет config.peers[0].public_key"},
      {[](Json& a) { a["config"]["peers"][0]["public_key"] = 1; }, "config.peers[0].public_key не строка"},
      {[](Json& a) { a["config"]["interface"]["addresses"]["v4"] = 172; }, "config.interface.addresses.v4 не строка"},
      {[](Json& a) { a["config"]["interface"]["addresses"]["v6"] = "2606:4700::zz"; },
       "config.interface.addresses.v6: не IPv4- и не IPv6-адрес"},
      {[](Json& a) { a["config"]["interface"]["addresses"] = Json::object(); },
       "нет адресов в config.interface.addresses"},
      {[](Json& a) { a["config"]["client_id"] = "не base64"; }, "config.client_id не Base64"},
      {[](Json& a) { a["config"]["client_id"] = "3q2"; }, "config.client_id не Base64"},
      {[](Json& a) { a["config"]["client_id"] = 5; }, "config.client_id не строка"},
  };
  for (const auto& [edit, detail] : cases) {
    Json answer = warp_answer();
    edit(answer);
    try {
      (void)warp_profile(PRIVATE_KEY, answer, "default.example");
      ADD_FAILURE() << detail;
    } catch (const SecondHopError& e) {
      // The detail is wrapped in one common sentence, so the whole text is compared.
      EXPECT_EQ(std::string(e.what()), "Cloudflare ответил без нужных полей (" + std::string(detail) + ")");
    }
  }
}

TEST(SecondHopWarp, TheRegistrationBodyCarriesTheKeyAndTheTime) {
  // The time is given in seconds since 1970 and written in UTC with six decimals, so .25 becomes
  // .250000. The key goes into the body unescaped, with its plus, slash and equals signs.
  EXPECT_EQ(registration_body("PUB+/=", 1'767'225'600.25),
            R"({"key": "PUB+/=", "install_id": "", "fcm_token": "", "locale": "en_US", )"
            R"("tos": "2026-01-01T00:00:00.250000+00:00", "model": "PC", "serial_number": "", )"
            R"("key_type": "curve25519", "tunnel_type": "wireguard"})");
  // Whole seconds carry no fraction.
  EXPECT_NE(registration_body("k", 951'782'400.0).find(R"("tos": "2000-02-29T00:00:00+00:00")"), std::string::npos);
  // A double of this size has steps of about 0.00000024 s, so the microsecond is stored as roughly
  // 0.00000095. Cutting the digits off would print no microsecond at all; only rounding gives
  // .000001.
  EXPECT_NE(registration_body("k", 1'700'000'000.000001).find(R"("tos": "2023-11-14T22:13:20.000001+00:00")"),
            std::string::npos);
}

TEST(SecondHopWarp, TheEnginesKeyPairIsReadFromItsOutput) {
  // The lines may come in either order with noise between them, and blanks and CR around a value
  // are dropped. Only the first ": " splits a line, so "a: b" stays whole. The label must match in
  // case and be followed by a blank, and a missing or empty key makes the pair unusable as a
  // whole.
  const std::pair<const char*, std::optional<KeyPair>> cases[] = {
      {"PrivateKey: priv=\nPublicKey: pub=\n", KeyPair{"priv=", "pub="}},
      {"PublicKey:  pub= \r\nnoise\nPrivateKey: priv=\r\n", KeyPair{"priv=", "pub="}},
      {"PrivateKey: a: b\nPublicKey: c\n", KeyPair{"a: b", "c"}},
      {"PrivateKey: priv=\n", std::nullopt},
      {"PrivateKey: \nPublicKey: pub=\n", std::nullopt},
      {"privatekey: priv=\nPublicKey: pub=\n", std::nullopt},
      {"PrivateKey:priv=\nPublicKey:pub=\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, expected] : cases) {
    const std::optional<KeyPair> keys = read_keypair(output);
    // Both sides must agree on whether there is a pair before either is looked into; after this, a
    // present result means a present expectation.
    ASSERT_EQ(keys.has_value(), expected.has_value()) << output;
    if (keys) {
      EXPECT_EQ(keys->private_key, expected->private_key) << output;
      EXPECT_EQ(keys->public_key, expected->public_key) << output;
    }
  }
}

TEST(SecondHopStore, SavesLoadsAndForgetsTheOneProfile) {
  const testing::TempDir home;
  const paths::DataDir data = paths::DataDir::at(home.path() / "brisvane");
  // Nothing has been saved yet: no file reads as no profile, not as an error.
  EXPECT_EQ(load(data), std::nullopt);
  EXPECT_NO_THROW(forget(data));  // nothing stored is no error

  save(data, sample(true));
  // The exact bytes are fixed: an indent of one space, CR LF between lines, none at the end, and
  // Cyrillic as it is, unlike the escaped text in the engine's configuration.
  EXPECT_EQ(files::read_file(data.second_hop_file),
            "{\r\n \"kind\": \"import\",\r\n \"label\": \"нидерланды.conf\",\r\n \"private_key\": \"" + PRIVATE_KEY +
                "\",\r\n \"addresses\": [\r\n  \"10.2.0.2/32\",\r\n  \"fd00::2/128\"\r\n ],\r\n"
                " \"peer_public_key\": \"" +
                PUBLIC_KEY + "\",\r\n \"peer_host\": \"3fff::1\",\r\n \"peer_port\": 443,\r\n \"pre_shared_key\": \"" +
                PRESHARED_KEY + "\",\r\n \"reserved\": [\r\n  1,\r\n  2,\r\n  3\r\n ],\r\n \"mtu\": 1200\r\n}");
  // The file holds the private key in plain text, so nobody but its owner may read it.
  EXPECT_TRUE(testing::is_private_file(data.second_hop_file));
  EXPECT_EQ(load(data), sample(true));

  // The new profile lacks the preshared key and the reserved bytes, so reading it back also shows
  // that nothing of the old one is left over.
  save(data, sample(false));  // replaces
  EXPECT_EQ(load(data), sample(false));
  forget(data);
  EXPECT_FALSE(fs::exists(data.second_hop_file));
  EXPECT_EQ(load(data), std::nullopt);
}

TEST(SecondHopStore, AFileThatIsNotAProfileLoadsAsNone) {
  const testing::TempDir home;
  const paths::DataDir data = paths::DataDir::at(home.path() / "brisvane");
  const std::string whole = dump_json(sample(true).to_json(), JSON_INDENT_1);
  // Makes one change to an otherwise good profile, so a refusal can only come from that change.
  const auto edited = [](void (*edit)(Json&)) {
    Json stored = sample(true).to_json();
    edit(stored);
    return dump_json(stored);
  };
  // Loading is strict, and a fault anywhere drops the whole profile: an unknown key counts as much
  // as a missing one, and the port 443 as text is not taken for a number. Load must return none in
  // these cases, not throw.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "kind=import"},
      {"half written", whole.substr(0, whole.size() / 2)},
      {"not an object", "[1, 2]"},
      {"an extra key", edited([](Json& s) { s["comment"] = "x"; })},
      {"a required field missing", edited([](Json& s) { s.erase("peer_host"); })},
      {"a private key missing", edited([](Json& s) { s.erase("private_key"); })},
      {"a port that is text", edited([](Json& s) { s["peer_port"] = "443"; })},
      {"addresses that are not texts", edited([](Json& s) { s["addresses"] = Json::array({1}); })},
      {"a reserved byte beyond 255", edited([](Json& s) {
         // 255 is the largest value a reserved byte can hold; 256 must be refused, not wrapped
         // round to 0.
         s["reserved"] = Json::array({1, 2, 256});
       })},
      {"an MTU that is a fraction", edited([](Json& s) { s["mtu"] = 1280.5; })},
  };
  for (const auto& [what, text] : cases) {
    files::write_file(data.second_hop_file, text);
    // Each text overwrites the one before, so the cases do not depend on each other.
    EXPECT_EQ(load(data), std::nullopt) << what;
  }
  // The three fields with defaults may be absent.
  files::write_file(data.second_hop_file, edited([](Json& s) {
                      s.erase("pre_shared_key");
                      s.erase("reserved");
                      s.erase("mtu");
                    }));
  // This sample already has no preshared key and no reserved bytes, so only its MTU of 1200 has to
  // be changed to the default for the comparison.
  Profile defaults = sample(false);
  defaults.mtu = DEFAULT_MTU;
  EXPECT_EQ(load(data), defaults);
}

}  // namespace
}  // namespace brisvane::engine::second_hop
