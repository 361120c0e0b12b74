// The second hop as a user drives it through brisvane-lab: a WARP
// registration at the world's stand-in, the profile shown, a refusal that
// changes nothing, an imported file, and every stored profile inserted into
// the working configurations, which the stand-in engine's check accepts.

#include "engine/second_hop.h"
#include "core/files.h"
#include "core/json.h"
#include "engine/config.h"
#include "links/parsers.h"
#include "lab_world.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brisvane::lab {
namespace {

namespace fs = std::filesystem;
namespace second_hop = engine::second_hop;

// The command runs in a fresh process each time, so successive calls share nothing but the folder
// given as BRISVANE_HOME. The world comes as a file path, which lets one test run the same folder
// against two descriptions. The option goes in front because main reads its own options only from
// the head of the arguments and passes on the rest.
testing::ProgramRun lab_command(const fs::path& world_file, const fs::path& home, std::vector<std::string> args) {
  args.insert(args.begin(), {"--world", world_file.string()});
  return testing::run_program(testing::build_program("brisvane-lab"), args,
                              {.environment = {{"BRISVANE_HOME", home.string()}}, .input = std::nullopt});
}

// Joins strings or integers with ", " between them: 1, 2 and 3 give "1, 2, 3", and an empty list
// gives "".
std::string joined(const auto& values) {
  std::string out;
  for (const auto& value : values) {
    if (!out.empty()) {
      out += ", ";
    }
    // Adding an int straight to a string would compile but append a single character, 65 becoming
    // "A", so integers are turned into digits first. The decay strips the const reference from the
    // loop variable's type, without which the comparison with int would never match.
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, int>) {
      out += std::to_string(value);
    } else {
      out += value;
    }
  }
  return out;
}

// The nodes of the world that the engine's check accepts.
std::vector<Node> checked_nodes(const LabDescription& lab) {
  std::vector<Node> nodes;
  for (const LabNode& node : lab.nodes) {
    // The check gives one verdict for the whole configuration, so a node that the engine refuses
    // would hide the answer about the second hop.
    if (!node.expect.refused) {
      if (std::optional<Node> parsed = parsers::parse_uri(node.link)) {
        nodes.push_back(std::move(*parsed));
      }
    }
  }
  return nodes;
}

// The stand-in engine's verdict on the working configuration of `mode`
// with the stored profile as its second hop: "" when it accepts it.
std::string check_with_second_hop(const LabDescription& lab, const fs::path& home, const std::string& mode) {
  // Read from disk on every call, so the verdict is about whatever profile the last command left
  // there.
  const std::optional<second_hop::Profile> profile = second_hop::load(paths::DataDir::at(home));
  if (!profile) {
    // Any text but "" counts as a failure for the callers, and this one tells a missing profile
    // from a rejected configuration.
    return "нет профиля";
  }
  const std::vector<Node> nodes = checked_nodes(lab);
  engine::ConnectOptions options;
  options.mode = mode;
  options.log_file = home / "run" / "sing-box.log";
  options.second_hop = profile->endpoint("auto");
  const Json config = engine::connect_config(lab.env, nodes, 12080, options);
  const fs::path file = home / ("check-" + mode + ".json");
  files::write_file(file, dump_json(config, JSON_INDENT_2));
  const testing::ProgramRun check =
      testing::run_program(testing::build_program("brisvane-lab-engine"), {"check", "-c", file.string()});
  // A run that yields no exit code is shown as -1; a rejection with code 1 reads "код 1: "
  // followed by the engine's error output.
  return check.exit_code == 0 ? std::string()
                              : "код " + std::to_string(check.exit_code.value_or(-1)) + ": " + check.err;
}

// All steps share one data folder and depend on their order: the refusal needs a registered
// profile to preserve, the import reuses the registered private key, and the removal needs a file
// to delete.
TEST(LabSecondHop, WarpRegistersShowsRefusesImportsAndTheEngineAcceptsEachProfile) {
  LabWorldOptions options;
  options.nodes = 12;
  LabWorld world(options);
  const LabDescription& lab = world.description();
  const testing::TempDir home;
  const fs::path world_file = world.description_file();

  // WARP needs the engine: its key pair comes from there.
  ASSERT_EQ(lab_command(world_file, home.path(), {"setup"}).exit_code, 0);

  const testing::ProgramRun warp = lab_command(world_file, home.path(), {"second-hop", "warp"});
  ASSERT_EQ(warp.exit_code, 0) << warp.err;
  // Built from the values in the world's description; the same block must follow both the
  // registration's heading and that of a later show.
  const std::string shown = "профиль: Cloudflare WARP (warp)\nадреса: " + joined(lab.warp.addresses) +
                            "\nсервер: " + lab.warp.peer_host + ":" + std::to_string(lab.warp.peer_port) +
                            "\nоткрытый ключ сервера: " + lab.warp.peer_public_key +
                            "\nобщий ключ: нет\nreserved: " + joined(lab.warp.reserved) + "\nMTU: 1280\n";
  EXPECT_EQ(warp.out, "WARP зарегистрирован, профиль сохранён (закрытый ключ не показывается):\n" + shown);

  const testing::ProgramRun show = lab_command(world_file, home.path(), {"second-hop", "show"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(show.out, "Сохранённый профиль второго звена (закрытый и общий ключи не показываются):\n" + shown);

  const paths::DataDir data = paths::DataDir::at(home.path());
  struct stat info {};
  ASSERT_EQ(::stat(data.second_hop_file.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode; what remains must be read and write for the
  // owner alone, since the file holds the private key.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::optional<second_hop::Profile> registered = second_hop::load(data);
  ASSERT_TRUE(registered);
  const std::string log = files::read_file(data.app_log).value_or("");
  EXPECT_NE(log.find("WARP зарегистрирован, точка входа " + lab.warp.peer_host + ":2408"), std::string::npos) << log;
  // An empty key would be found at position 0 and fail here, so this also proves that a key was
  // stored.
  for (const std::string& text : {log, warp.out, warp.err, show.out}) {
    EXPECT_EQ(text.find(registered->private_key), std::string::npos);
  }

  EXPECT_EQ(check_with_second_hop(lab, home.path(), "proxy"), "");
  EXPECT_EQ(check_with_second_hop(lab, home.path(), "tun"), "");

  // The same world with its refusing service in the WARP endpoint's place.
  Json refusing = lab.raw;
  // Only the registration endpoint differs from the first world, so the changed outcome comes from
  // the service's answer.
  refusing["environment"]["warp_api"] = lab.warp.refusing_api;
  const fs::path refusing_file = home.path() / "refusing-world.json";
  files::write_file(refusing_file, dump_json(refusing, JSON_INDENT_2));
  // Taken before the refused attempt, to compare the whole file with afterwards.
  const std::string stored = files::read_file(data.second_hop_file).value();
  const testing::ProgramRun refused = lab_command(refusing_file, home.path(), {"second-hop", "warp"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Cloudflare отклонил регистрацию WARP (HTTP " + std::to_string(lab.warp.refusal_status) +
                             "). Сторонние клиенты им не поддерживаются"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(files::read_file(data.second_hop_file), stored);

  // An imported file replaces the WARP profile; its preshared key and a
  // name as the peer host reach the engine too.
  const fs::path conf = home.path() / "own server.conf";
  // The file has CRLF line ends and an IPv4 and an IPv6 address on one line. The peer's public key
  // doubles as the preshared key: WireGuard uses 32 bytes in base64 for both, so its form is
  // valid.
  files::write_file(conf, "[Interface]\r\nPrivateKey = " + registered->private_key +
                              "\r\nAddress = 10.7.0.2/24, fd07::2/64\r\nMTU = 1380\r\n\r\n[Peer]\r\nPublicKey = " +
                              lab.warp.peer_public_key + "\r\nPresharedKey = " + lab.warp.peer_public_key +
                              "\r\nEndpoint = wg.lab.test:51820\r\n");
  const testing::ProgramRun imported = lab_command(world_file, home.path(), {"second-hop", "import", conf.string()});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_NE(imported.out.find("профиль: own server.conf (import)\nадреса: 10.7.0.2/24, fd07::2/64\n"
                              "сервер: wg.lab.test:51820\n"),
            std::string::npos)
      << imported.out;
  // The output may say that a preshared key is set, but the private key must not appear in it.
  EXPECT_NE(imported.out.find("общий ключ: задан\n"), std::string::npos);
  EXPECT_EQ(imported.out.find(registered->private_key), std::string::npos);
  EXPECT_EQ(check_with_second_hop(lab, home.path(), "proxy"), "");
  EXPECT_EQ(check_with_second_hop(lab, home.path(), "tun"), "");

  const testing::ProgramRun off = lab_command(world_file, home.path(), {"second-hop", "off"});
  EXPECT_EQ(off.exit_code, 0);
  EXPECT_EQ(off.out, "Профиль второго звена удалён.\n");
  EXPECT_FALSE(fs::exists(data.second_hop_file));
  // With the file gone, show reports that no profile is stored instead of printing a block.
  EXPECT_EQ(lab_command(world_file, home.path(), {"second-hop", "show"}).out, "Профиль второго звена не сохранён.\n");
}

}  // namespace
}  // namespace brisvane::lab
