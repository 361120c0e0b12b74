// A file-size limit (ulimit -f) below what a command writes: the write fails
// as an error the command can report, and the command goes on to its end,
// instead of the process dying of SIGXFSZ without a word.

#include "core/files.h"
#include "core/paths.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brisvane {
namespace {

constexpr rlim_t LIMIT_BYTES = 1024;

// The limit for what runs inside, with the default handling of SIGXFSZ, as
// a shell hands them to a program.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_DFL);
    rlimit limit = saved_;
    limit.rlim_cur = LIMIT_BYTES;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

TEST(FileSizeLimit, AWritePastItFailsWithEfbigInsteadOfEndingTheProcess) {
  const testing::TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::let_oversized_writes_fail();
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = LIMIT_BYTES;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      platform::replace_file(dir.path() / "results.json", std::string(4 * LIMIT_BYTES, 'x'));
    } catch (const std::system_error& e) {
      ::_exit(e.code().value() == EFBIG ? 0 : 2);
    }
    ::_exit(3);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileSizeLimit, TheCommandLineGoesOnWhenItsLogCannotGrow) {
  const testing::TempDir home;
  const paths::DataDir data = paths::DataDir::at(home.path());
  files::write_file(data.app_log, std::string(4 * LIMIT_BYTES, 'x') + "\n");
  testing::ProgramRun best;
  {
    const FileSizeLimit limit;
    best = testing::run_program(testing::build_program("brisvane"), {"best"},
                                {.environment = {{"BRISVANE_HOME", home.path().string()}}, .input = std::nullopt});
  }
  ASSERT_TRUE(best.exit_code.has_value()) << "ended by a signal";
  EXPECT_EQ(*best.exit_code, 0) << best.err;
  EXPECT_EQ(best.err, "живых узлов в кеше нет — сначала brisvane scan\n");
}

}  // namespace
}  // namespace brisvane
