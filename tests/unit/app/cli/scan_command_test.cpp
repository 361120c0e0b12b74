// `brisvane scan` and `brisvane best` run as programs, up to the engine: the
// arguments they refuse, a scan without an installed engine, and the ranked
// cache as a table. Scans through an engine are the lab's (tests/lab/entry).

#include "core/files.h"
#include "core/paths.h"
#include "core/state.h"
#include "links/parsers.h"
#include "support/fake_clock.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brisvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built program in a process of its own and judges it by exit code, output and the files
// it leaves. BRISVANE_HOME points each run at the fixture's temporary directory, and `data_` names
// the files in that same directory. A test can thus plant a cache or settings before a run and
// read the log after it. Runs within one test share the directory, so what is saved before one run
// is still there for the next unless it is overwritten.
class ScanCommand : public ::testing::Test {
 protected:
  [[nodiscard]] testing::ProgramRun run(const std::vector<std::string>& args) const {
    return testing::run_program(testing::build_program("brisvane"), args,
                                {.environment = {{"BRISVANE_HOME", home_.path().string()}}, .input = std::nullopt});
  }
  testing::TempDir home_;
  // Built from `home_`, so it has to stay declared after it: members are initialised in the order
  // of declaration.
  paths::DataDir data_ = paths::DataDir::at(home_.path());
};

TEST_F(ScanCommand, RefusesArgumentsThatDoNotFit) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Each option is tried with its value missing or malformed. "12x" has to be refused whole, not
  // read as 12, and a --top of 0 is already out of range.
  const std::vector<Case> cases = {
      {{"scan", "--limit"}, "--limit ждёт целое число"},
      {{"scan", "--limit", "-5"}, "--limit ждёт целое число"},
      {{"scan", "--limit", "12x"}, "--limit ждёт целое число"},
      {{"scan", "--fast"}, "Неизвестный параметр: --fast"},
      {{"best", "--top", "0"}, "--top ждёт целое число"},
      {{"best", "--country", "DEU"}, "--country ждёт двухбуквенный код"},
      {{"best", "--country"}, "--country ждёт двухбуквенный код"},
      {{"best", "x"}, "Неизвестный параметр: x"},
  };
  for (const Case& c : cases) {
    const testing::ProgramRun refused = run(c.args);
    // 2 stands for arguments that do not fit; a command that was understood but could not do its
    // work ends with 1, as the scan without an engine does below.
    EXPECT_EQ(refused.exit_code, 2) << c.args.back();
    EXPECT_TRUE(refused.err.starts_with(c.says)) << refused.err;
    // The complaint comes first and the usage of that one command, `args[0]`, follows it, both on
    // stderr.
    EXPECT_THAT(refused.err, HasSubstr("Использование: brisvane " + c.args[0])) << refused.err;
  }
  // Help that was asked for goes to stdout with exit code 0, unlike the same usage text after a
  // refusal.
  for (const char* command : {"scan", "best"}) {
    const testing::ProgramRun help = run({command, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with(std::string("Использование: brisvane ") + command)) << help.out;
  }
  const testing::ProgramRun list = run({"--help"});
  EXPECT_THAT(list.out, HasSubstr("  scan [--quick] [--limit N] "));
  EXPECT_THAT(list.out, HasSubstr("  best [--country КОД] [--top N] "));
}

TEST_F(ScanCommand, WithoutAnEngineItSaysHowToInstallOneAndTouchesNoResults) {
  // The empty string stands for a plain scan. It must not reach the program as an empty argument,
  // hence the check before it is added.
  for (const char* quick : {"", "--quick"}) {
    std::vector<std::string> args = {"scan"};
    if (*quick != '\0') {
      args.emplace_back(quick);
    }
    const testing::ProgramRun scan = run(args);
    EXPECT_EQ(scan.exit_code, 1);
    // The file name is taken from `data_`, so the expected text follows whatever the engine's
    // executable is called there.
    EXPECT_EQ(scan.err, "Ошибка: " + paths::to_utf8(data_.singbox_exe.filename()) +
                            " не найден. Запусти `brisvane setup` для автоустановки.\n");
    EXPECT_EQ(scan.out, "");
  }
  // `read_file` gives an empty optional here: neither of the two runs created a cache.
  EXPECT_FALSE(files::read_file(data_.cache_file));
}

TEST_F(ScanCommand, AnUnreadableSettingsFileIsToldOnceAndLeftAsItIs) {
  // A directory under the settings file's name cannot be read as a file. The entry inside it shows
  // at the end that nothing was deleted or replaced.
  std::filesystem::create_directories(data_.settings_file / "inside");
  const testing::ProgramRun best = run({"best"});
  EXPECT_EQ(best.exit_code, 0);
  const std::string told = "Не удалось прочитать настройки " + paths::to_utf8(data_.settings_file);
  ASSERT_TRUE(best.err.starts_with(told)) << best.err;
  // The search starts at 1 to step over the match at 0 that the line above has established, so a
  // second telling anywhere later is found.
  EXPECT_EQ(best.err.find(told, 1), std::string::npos) << best.err;
  EXPECT_THAT(best.err, HasSubstr("действуют настройки по умолчанию, файл не тронут.\n"));
  // A missing log becomes an empty text, which fails the match instead of throwing.
  EXPECT_THAT(files::read_file(data_.app_log).value_or(""),
              HasSubstr("WARNING brisvane.app не удалось прочитать настройки " + paths::to_utf8(data_.settings_file)));
  EXPECT_TRUE(std::filesystem::is_directory(data_.settings_file / "inside"));
}

// Makes a cache entry from a real link. The port, UDP and site checks stay as `for_node` leaves
// them, which the table prints as "?". A link that does not parse fails the expectation first, and
// `nodes.at(0)` then throws.
Result tested(const std::string& link, bool alive, double latency_ms, const std::string& country) {
  const std::vector<Node> nodes = parsers::parse_blob(link);
  EXPECT_EQ(nodes.size(), 1U) << link;
  Result result = Result::for_node(nodes.at(0));
  result.alive = alive;
  result.latency_ms = latency_ms;
  result.country = country;
  return result;
}

TEST_F(ScanCommand, BestPrintsTheRankedCacheAsATable) {
  // Nothing has been saved yet, so this run also covers a home without a cache file.
  EXPECT_EQ(run({"best"}).err, "живых узлов в кеше нет — сначала brisvane scan\n");

  Result slow_de = tested("trojan://pw@203.0.113.5:443?security=tls&sni=a.example#a", true, 500, "DE");
  slow_de.ports_ok = true;
  slow_de.udp_ok = false;
  // `allowInsecure=1` is what earns this node its "TLS?" mark and puts it last, although its 40 ms
  // would win on speed.
  Result fast_nl = tested("trojan://pw@203.0.113.6:8443?security=tls&sni=a.example&allowInsecure=1#b", true, 40, "NL");
  Result fast_de = tested("trojan://pw@203.0.113.7:443?security=tls&sni=a.example#c", true, 100, "DE");
  fast_de.local_ok = false;
  // The dead node and the unencrypted one get 10 ms, the best latency of all, so that only the
  // filter can keep them out of the table.
  const Result dead = tested("trojan://pw@203.0.113.8:443?security=tls&sni=a.example#d", false, 10, "DE");
  const Result open = tested("vless://id@203.0.113.9:443#e", true, 10, "DE");
  testing::FakeClock clock;
  // Saved in another order than the one expected, so the table's order has to come from the
  // ranking.
  state::save_results({slow_de, fast_nl, dead, fast_de, open}, data_.cache_file, clock);

  const testing::ProgramRun best = run({"best"});
  // The scores here fit 100 minus a twentieth of the latency: 500 ms gives 75.0 and 40 ms gives
  // 98.0. By score alone the third row would be first.
  EXPECT_EQ(best.exit_code, 0) << best.err;
  // Verified before unverified, then by score; the dead and the unencrypted never.
  EXPECT_EQ(best.out,
            "№  узел              страна  задержка  отметки                  оценка\n"
            "1  203.0.113.7:443   DE      100 мс    порты? UDP? сайты-       95.0\n"
            "2  203.0.113.5:443   DE      500 мс    порты+ UDP- сайты?       75.0\n"
            "3  203.0.113.6:8443  NL      40 мс     порты? UDP? сайты? TLS?  98.0\n"
            "\n"
            "отметки: + проверка пройдена, - не пройдена, ? не проверялось; TLS? — сертификат не проверяется\n");

  // With a country chosen, a node through which its own sites failed is left out.
  const testing::ProgramRun one = run({"best", "--country", "de", "--top", "1"});
  // The country is matched whatever its case. The leading line break ties the match to the start
  // of a row; with --top 1 the faster node would hold this place if it were not left out.
  EXPECT_THAT(one.out, HasSubstr("\n1  203.0.113.5:443"));
  EXPECT_THAT(one.out, Not(HasSubstr("203.0.113.7")));
  EXPECT_EQ(run({"best", "--country", "FI"}).err, "живых узлов этой страны в кеше нет\n");
}

// Live nodes that the ranking leaves out are no empty cache: the user is
// told how many there are and what leaves them out.
TEST_F(ScanCommand, BestSaysWhyLiveNodesAreLeftOut) {
  Result de = tested("trojan://pw@203.0.113.5:443?security=tls&sni=a.example#a", true, 100, "DE");
  Result nl = tested("trojan://pw@203.0.113.6:443?security=tls&sni=a.example#b", true, 100, "NL");
  Result de_sites = tested("trojan://pw@203.0.113.7:443?security=tls&sni=a.example#c", true, 100, "DE");
  de_sites.local_ok = false;
  // A copy of `de` with the same address, so that `de` itself stays usable for the other cases.
  Result de_no_sites = de;
  de_no_sites.local_ok = false;
  const Result open = tested("vless://id@203.0.113.9:443#e", true, 10, "FI");
  const Result dead = tested("trojan://pw@203.0.113.8:443?security=tls&sni=a.example#d", false, 10, "SE");
  struct Case {
    const char* what;
    std::vector<Result> cache;
    std::string exclude;
    std::vector<std::string> args;
    std::string says;
  };
  // The counts cover live nodes only: with `dead` in the cache "all excluded" still says 2. With a
  // country asked, nodes of other countries are not counted either, so `de` and `nl` give 1. The
  // list " de , nl" comes back as "DE, NL", and the hint about settings.json follows only where
  // that list left something out.
  const std::vector<Case> cases = {
      {"nothing alive", {dead}, "", {"best"}, "живых узлов в кеше нет — сначала brisvane scan\n"},
      {"nothing alive, a country asked", {dead}, "", {"best", "--country", "SE"},
       "живых узлов в кеше нет — сначала brisvane scan\n"},
      {"none of the country", {de, nl}, "", {"best", "--country", "FI"}, "живых узлов этой страны в кеше нет\n"},
      {"all excluded", {de, nl, dead}, " de , nl", {"best"},
       "в кеше 2 живых узла, но все они отсеяны: 2 — из стран, исключённых настройкой «exclude» (DE, NL). "
       "Список «exclude» задаётся в settings.json\n"},
      {"excluded and unencrypted", {de, open}, "DE", {"best"},
       "в кеше 2 живых узла, но все они отсеяны: 1 — из стран, исключённых настройкой «exclude» (DE); 1 — без "
       "шифрования, такие не используются. Список «exclude» задаётся в settings.json\n"},
      {"the one unencrypted", {open}, "", {"best"},
       "в кеше 1 живой узел, но он отсеян: 1 — без шифрования, такие не используются\n"},
      {"the country asked is excluded", {de, nl}, "de", {"best", "--country", "de"},
       "в кеше 1 живой узел страны DE, но он отсеян: 1 — из стран, исключённых настройкой «exclude» (DE). "
       "Список «exclude» задаётся в settings.json\n"},
      {"its own sites fail", {de_no_sites, de_sites, nl}, "", {"best", "--country", "DE"},
       "в кеше 2 живых узла страны DE, но все они отсеяны: 2 — через них не открываются сайты этой страны\n"},
  };
  testing::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cache and settings are both written anew for each case, the settings from the defaults, so
    // no case inherits the previous one's exclusions.
    state::save_results(c.cache, data_.cache_file, clock);
    Json settings = state::default_settings();
    settings["exclude"] = c.exclude;
    state::save_settings(settings, data_.settings_file);
    const testing::ProgramRun best = run(c.args);
    // Having nothing to list is no failure: the code stays 0, the reason goes to stderr and stdout
    // stays empty.
    EXPECT_EQ(best.exit_code, 0);
    EXPECT_EQ(best.err, c.says);
    EXPECT_EQ(best.out, "");
  }
}

TEST_F(ScanCommand, BestSaysWhenTheCacheCannotBeRead) {
  // A directory in the cache's place makes the read fail. That is an error with code 1, whereas a
  // cache that does not exist counts as empty and ends with 0.
  std::filesystem::create_directories(data_.cache_file / "inside");
  const testing::ProgramRun best = run({"best"});
  EXPECT_EQ(best.exit_code, 1);
  // Only the opening bracket of the reason is compared; its wording is left open.
  EXPECT_TRUE(best.err.starts_with("Ошибка: не удалось прочитать результаты " + paths::to_utf8(data_.cache_file) +
                                   " ("))
      << best.err;
}

}  // namespace
}  // namespace brisvane
