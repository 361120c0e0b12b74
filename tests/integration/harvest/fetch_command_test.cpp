// `brisvane fetch` and `brisvane discover` as a user runs them: the real
// executable, a private data folder and a loopback source.

#include "core/files.h"
#include "harvest/fetchers.h"
#include "support/http_server.h"
#include "support/run_program.h"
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

// The command line front end with BRISVANE_HOME at `home`.
testing::ProgramRun run_cli(const fs::path& home, const std::vector<std::string>& args) {
  return testing::run_program(testing::build_program("brisvane"), args,
                              {.environment = {{"BRISVANE_HOME", home.string()}}, .input = std::nullopt});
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

  const testing::ProgramRun run = run_cli(home.path(), {"fetch", one, missing, two});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "источник: 2 узла из " + one + "\n" + "источник недоступен: " + missing +
                         " — HttpStatusError: 404 Not Found\n" + "источник: 1 узел из " + two + "\n" +
                         "уникальных узлов: 2\n");
  EXPECT_EQ(run.err, "качаю 3 списка узлов...\n");
  // Given URLs leave the sources file alone.
  EXPECT_FALSE(fs::exists(home.path() / "sources.txt"));
}

TEST(FetchCommand, WithoutUrlsReadsTheSourcesFile) {
  testing::TempDir home;
  testing::TestHttpServer server;
  server.route("/one", Reply::text(LINK + "\n"));
  files::write_file(home.path() / "sources.txt", "# мой список\n" + server.url("/one") + "\n");

  const testing::ProgramRun run = run_cli(home.path(), {"fetch"});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "источник: 1 узел из " + server.url("/one") + "\nуникальных узлов: 1\n");
}

TEST(FetchCommand, ExitCodesForBadArgumentsAndBrokenMachinery) {
  testing::TempDir home;
  EXPECT_EQ(run_cli(home.path(), {"fetch", "--bogus"}).exit_code, 2);
  EXPECT_EQ(run_cli(home.path(), {"discover", "--bogus"}).exit_code, 2);

  files::write_file(home.path() / "sources.txt", "\xFF\xFE not text\n");
  const testing::ProgramRun broken = run_cli(home.path(), {"fetch"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_TRUE(broken.err.starts_with("Ошибка: ValueError: ")) << broken.err;
}

TEST(FetchCommand, TheLogKeepsCredentialsAndForgedLinesOut) {
  testing::TempDir home;
  testing::TestHttpServer server;
  server.route("/sub", Reply::text(LINK + "\n"));
  const std::string secret_url = "http://user:hunter2@127.0.0.1:" + std::to_string(server.port()) +
                                 "/sub?token=s3cr3t&lang=ru";
  const testing::ProgramRun run = run_cli(home.path(), {"fetch", secret_url, "https://a.example/x\nforged line"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string log = files::read_file(home.path() / "run" / "brisvane.log").value_or("");
  EXPECT_NE(log.find("http://***@127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("/sub?token=***&lang=ru"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("\nforged line"), std::string::npos);
  // The terminal gets the same care: the bad URL's line break arrives escaped.
  EXPECT_NE(run.out.find("https://a.example/x\\nforged line"), std::string::npos) << run.out;
}

TEST(FetchCommand, ALogThatCannotBeWrittenIsSaidAndTheCommandStillRuns) {
  testing::TempDir home;
  std::filesystem::create_directories(home.path() / "run" / "brisvane.log");  // a folder where the file should be
  testing::TestHttpServer server;
  server.route("/sub", Reply::text(LINK + "\n"));
  const testing::ProgramRun run = run_cli(home.path(), {"fetch", server.url("/sub")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Журнал не записывается"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("уникальных узлов: 1"), std::string::npos);
}

TEST(DiscoverCommand, PrintsTheCachedListOnePerLine) {
  testing::TempDir home;
  files::write_file(home.path() / "discovered.json",
                    "{\"found_at\": " + std::to_string(static_cast<long long>(std::time(nullptr))) +
                        ".0, \"urls\": [\"https://x.example/a\", \"https://x.example/b\"]}");
  const testing::ProgramRun run = run_cli(home.path(), {"discover"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "https://x.example/a\nhttps://x.example/b\n");
}

}  // namespace
}  // namespace brisvane
