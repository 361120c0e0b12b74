// `brisvane second-hop` run as a program, offline: a file imported and
// shown without its secrets, a file that does not fit refused with the
// controller's words and nothing stored changed, WARP without an engine,
// and arguments that do not fit.

#include "core/files.h"
#include "core/paths.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// Runs the program against a home directory of its own and compares what it prints, what it logs
// and what it keeps in second_hop.json. The first test is one story whose steps build on each
// other: an import stores a profile, the refusals after it must leave that file as it was, and
// `off` finally removes it. The second test checks that unfitting arguments end in the usage text
// and store nothing. The keys are constants because the same values go into the file and are then
// searched for in the output.
const std::string PRIVATE_KEY = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
const std::string PRESHARED_KEY = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
const std::string PUBLIC_KEY = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

class SecondHopCommand : public ::testing::Test {
 protected:
  [[nodiscard]] testing::ProgramRun run(const std::vector<std::string>& args) const {
    return testing::run_program(testing::build_program("brisvane"), args,
                                {.environment = {{"BRISVANE_HOME", home().string()}}, .input = std::nullopt});
  }
  // A subdirectory the fixture does not create, kept apart from the configs that `write()` puts
  // beside it.
  [[nodiscard]] fs::path home() const { return dir_.path() / "home"; }
  // Takes the name as UTF-8 and returns the path as UTF-8, ready to be passed as an argument,
  // since one test uses a Cyrillic name with a space.
  [[nodiscard]] std::string write(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = dir_.path() / paths::from_utf8(name);
    files::write_file(path, text);
    return paths::to_utf8(path);
  }

  testing::TempDir dir_;
};

TEST_F(SecondHopCommand, ImportsShowsAndForgetsWithoutPrintingSecrets) {
  const std::string conf =
      write("Германия 3.conf", "[Interface]\nPrivateKey = " + PRIVATE_KEY +
                                   "\nAddress = 10.2.0.2, fd00::2\n[Peer]\nPublicKey = " + PUBLIC_KEY +
                                   "\n"
                                   "PresharedKey = " +
                                   PRESHARED_KEY + "\nEndpoint = [3fff::1]:443\n");
  const std::string shown =
      "профиль: Германия 3.conf (import)\nадреса: 10.2.0.2/32, fd00::2/128\nсервер: [3fff::1]:443\n"
      "открытый ключ сервера: " +
      PUBLIC_KEY + "\nобщий ключ: задан\nreserved: нет\nMTU: 1280\n";

  const testing::ProgramRun imported = run({"second-hop", "import", conf});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(imported.out, "Профиль импортирован и сохранён (закрытый и общий ключи не показываются):\n" + shown);
  const testing::ProgramRun show = run({"second-hop", "show"});
  EXPECT_EQ(show.out, "Сохранённый профиль второго звена (закрытый и общий ключи не показываются):\n" + shown);
  // The log is searched as well as the output, because the keys must not end up there either.
  const std::string log = files::read_file(home() / "run" / "brisvane.log").value_or("");
  for (const std::string& text : {imported.out, imported.err, show.out, log}) {
    EXPECT_EQ(text.find(PRIVATE_KEY), std::string::npos);
    EXPECT_EQ(text.find(PRESHARED_KEY), std::string::npos);
  }

  // A file that does not fit is refused in the controller's words; the
  // stored profile stays.
  const std::string stored = files::read_file(home() / "second_hop.json").value();
  // An [Interface] section without a [Peer]. The arguments are fine and the content is not, so the
  // code is 1 and not 2.
  const testing::ProgramRun bad = run({"second-hop", "import", write("bad.conf", "[Interface]\n")});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "Конфиг не подошёл: это не похоже на WireGuard-конфиг: нет 'Peer'\n");
  const testing::ProgramRun missing = run({"second-hop", "import", (dir_.path() / "nothing.conf").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("Конфиг не подошёл: FileError: файл не найден: ")) << missing.err;
  // The whole file is compared, so even a rewrite with other content after a refusal would show.
  EXPECT_EQ(files::read_file(home() / "second_hop.json"), stored);

  // WARP needs the engine; without one nothing changes either.
  const testing::ProgramRun warp = run({"second-hop", "warp"});
  EXPECT_EQ(warp.exit_code, 1);
  EXPECT_TRUE(warp.err.starts_with("Ошибка: EngineMissing: ")) << warp.err;
  EXPECT_EQ(files::read_file(home() / "second_hop.json"), stored);

  // The order matters: the first `off` deletes the profile, the second finds none and says so, and
  // `show` then confirms it.
  EXPECT_EQ(run({"second-hop", "off"}).out, "Профиль второго звена удалён.\n");
  EXPECT_EQ(run({"second-hop", "off"}).out, "Профиль второго звена и так не сохранён.\n");
  EXPECT_EQ(run({"second-hop", "show"}).out, "Профиль второго звена не сохранён.\n");
}

TEST_F(SecondHopCommand, ArgumentsThatDoNotFitAreUsageErrors) {
  // Too few arguments, too many, and a word that is no subcommand; all of them have to end in the
  // same usage text.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"second-hop"},
           {"second-hop", "import"},
           {"second-hop", "import", "a.conf", "b.conf"},
           {"second-hop", "show", "extra"},
           {"second-hop", "on"},
       }) {
    const testing::ProgramRun result = run(args);
    EXPECT_EQ(result.exit_code, 2) << args.back();
    EXPECT_NE(result.err.find("brisvane second-hop import ФАЙЛ"), std::string::npos) << args.back();
  }
  EXPECT_EQ(run({"second-hop", "--help"}).exit_code, 0);
  // Not even the import with two file names stored anything.
  EXPECT_FALSE(fs::exists(home() / "second_hop.json"));
}

}  // namespace
}  // namespace brisvane
