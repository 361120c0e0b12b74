// `brisvane setup` as a user runs it, up to the download: its help, a wrong
// argument, and its place in the command list. The download itself is
// covered against a loopback server (installation_test); the release
// binary has no switch that points it anywhere but the real release.

#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

brisvane::testing::ProgramRun run_cli(const std::vector<std::string>& args) {
  static const brisvane::testing::TempDir home;
  return brisvane::testing::run_program(brisvane::testing::build_program("brisvane"), args,
                                        {.environment = {{"BRISVANE_HOME", home.path().string()}}, .input = std::nullopt});
}

TEST(SetupCommand, HelpAndWrongArguments) {
  const auto help = run_cli({"setup", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Использование: brisvane setup [--tun]\n")) << help.out;

  const auto wrong = run_cli({"setup", "--latest"});
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_TRUE(wrong.err.starts_with("Неизвестный параметр: --latest\n")) << wrong.err;
  EXPECT_EQ(wrong.out, "");

  const auto list = run_cli({"--help"});
  EXPECT_NE(list.out.find("  setup "), std::string::npos) << list.out;
}

}  // namespace
