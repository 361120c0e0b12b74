// brisvane-lab as a newcomer runs it: the same commands as brisvane, against
// a lab world, from an empty data folder.

#include "lab_world.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brisvane::lab {
namespace {

namespace fs = std::filesystem;

testing::ProgramRun lab_command(const LabWorld& world, const fs::path& home, std::vector<std::string> args) {
  args.insert(args.begin(), {"--world", world.description_file().string()});
  return testing::run_program(testing::build_program("brisvane-lab"), args,
                              {.environment = {{"BRISVANE_HOME", home.string()}}, .input = std::nullopt});
}

TEST(LabEntry, SetupInstallsTheWorldsEngineAndFetchReadsTheWorldsLists) {
  LabWorldOptions options;
  options.nodes = 24;
  LabWorld world(options);
  const testing::TempDir home;

  const testing::ProgramRun setup = lab_command(world, home.path(), {"setup"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  EXPECT_EQ(setup.out, "sing-box version 1.13.19\n");
  const fs::path engine = home.path() / "bin" / "sing-box";
  ASSERT_TRUE(fs::exists(engine));
  EXPECT_EQ(fs::status(engine).permissions() & fs::perms::all, fs::perms::owner_all);

  // A new sources.txt starts from the world's lists: the plain and base64
  // ones answer, the missing and the stalled one fail alone.
  const testing::ProgramRun fetch = lab_command(world, home.path(), {"fetch"});
  ASSERT_EQ(fetch.exit_code, 0) << fetch.err;
  EXPECT_NE(fetch.out.find("уникальных узлов: 24\n"), std::string::npos) << fetch.out;
  EXPECT_NE(fetch.out.find("HttpStatusError: 404"), std::string::npos) << fetch.out;
  EXPECT_NE(fetch.out.find("TimeoutError"), std::string::npos) << fetch.out;
}

TEST(LabEntry, WithoutAWorldItSaysHowToCallIt) {
  const testing::ProgramRun bare = testing::run_program(testing::build_program("brisvane-lab"), {"setup"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.err.find("Использование: brisvane-lab --world ФАЙЛ"), std::string::npos);
  const testing::ProgramRun missing =
      testing::run_program(testing::build_program("brisvane-lab"), {"--world", "/nonexistent/world.json", "setup"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Не прочитать описание мира"), std::string::npos);
}

}  // namespace
}  // namespace brisvane::lab
