// `brisvane fetch` and `brisvane discover` as a user runs them: the real
// executable, a private data folder and a loopback source.

#include "core/files.h"
#include "harvest/fetchers.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the command line front end with BRISVANE_HOME at `home`. The shell
// reports the exit status in the POSIX wait form (code in the second byte).
CliRun run_cli(const fs::path& home, const std::vector<std::string>& args) {
  const fs::path exe = fs::path(BRISVANE_BIN_DIR) / "brisvane";
  EXPECT_TRUE(fs::exists(exe)) << "build the brisvane target first: " << exe;
  std::string command = "BRISVANE_HOME='" + home.string() + "' '" + exe.string() + "'";
  for (const std::string& arg : args) {
    command += " '" + arg + "'";
  }
  const fs::path out = home / "cli-out.txt";
  const fs::path err = home / "cli-err.txt";
  command += " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  return CliRun{status / 256, files::read_file(out).value_or(""), files::read_file(err).value_or("")};
}

const std::string LINK = "trojan://secret@203.0.113.1:443?security=tls&sni=a.example#A";
const std::string OTHER = "trojan://secret@203.0.113.9:443?security=tls&sni=b.example#B";

TEST(FetchCommand, PrintsEachSourceAndTheUniqueCount) {
  testing::TempDir home;
  testing::TestHttpServer server;
  server.route("/one", Reply::text(LINK + "\n" + OTHER + "\n"));
  server.route("/two", Reply::text(LINK + "\n"));
  const std::string one = server.url("/one");
  const std::string two = server.url("/two");
  const std::string missing = server.url("/missing");

  const CliRun run = run_cli(home.path(), {"fetch", one, missing, two});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "источник: 2 узлов из " + one + "\n" + "источник недоступен: " + missing +
                         " — HttpStatusError: 404 Not Found\n" + "источник: 1 узлов из " + two + "\n" +
                         "уникальных узлов: 2\n");
  EXPECT_EQ(run.err, "качаю 3 списков узлов...\n");
  // Given URLs leave the sources file alone.
  EXPECT_FALSE(fs::exists(home.path() / "sources.txt"));
}

TEST(FetchCommand, WithoutUrlsReadsTheSourcesFile) {
  testing::TempDir home;
  testing::TestHttpServer server;
  server.route("/one", Reply::text(LINK + "\n"));
  files::write_file(home.path() / "sources.txt", "# мой список\n" + server.url("/one") + "\n");

  const CliRun run = run_cli(home.path(), {"fetch"});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "источник: 1 узлов из " + server.url("/one") + "\nуникальных узлов: 1\n");
}

TEST(FetchCommand, ExitCodesForBadArgumentsAndBrokenMachinery) {
  testing::TempDir home;
  EXPECT_EQ(run_cli(home.path(), {"fetch", "--bogus"}).exit_code, 2);
  EXPECT_EQ(run_cli(home.path(), {"discover", "--bogus"}).exit_code, 2);

  files::write_file(home.path() / "sources.txt", "\xFF\xFE not text\n");
  const CliRun broken = run_cli(home.path(), {"fetch"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_TRUE(broken.err.starts_with("Ошибка: ValueError: ")) << broken.err;
}

TEST(DiscoverCommand, PrintsTheCachedListOnePerLine) {
  testing::TempDir home;
  files::write_file(home.path() / "discovered.json",
                    "{\"found_at\": " + std::to_string(static_cast<long long>(std::time(nullptr))) +
                        ".0, \"urls\": [\"https://x.example/a\", \"https://x.example/b\"]}");
  const CliRun run = run_cli(home.path(), {"discover"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "https://x.example/a\nhttps://x.example/b\n");
}

}  // namespace
}  // namespace brisvane
