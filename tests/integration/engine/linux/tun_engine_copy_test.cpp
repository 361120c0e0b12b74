// The check of the engine's copy for TUN before every start, on real files
// of a temporary folder: owners, write rights up the folders, the digest,
// and the capability as the system's own setcap writes it. Changing owners
// and capabilities needs root, so the tests skip without it.

#include "engine/tun_engine.h"

#include "core/files.h"
#include "core/hashing.h"
#include "platform/tun_rights.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::engine {
namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

std::optional<fs::path> setcap_program() {
  for (const char* candidate : {"/usr/sbin/setcap", "/sbin/setcap"}) {
    if (fs::exists(candidate)) {
      return fs::path(candidate);
    }
  }
  return std::nullopt;
}

class TunEngineCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "owners and file capabilities can be set only as root";
    }
    if (!setcap_) {
      GTEST_SKIP() << "setcap is missing (Debian's libcap2-bin, scripts/install-deps.sh)";
    }
    fs::permissions(top_.path(), fs::perms(0755));
    fs::create_directory(folder_);
    fs::permissions(folder_, fs::perms(0755));
    pin_.version = "1.13.19";
    pin_.exe_sha256 = hashing::sha256_hex(ENGINE);
  }

  void write_copy(const std::string& bytes) const {
    files::write_file(copy_, bytes);
    fs::permissions(copy_, fs::perms(0755));
  }

  void setcap(const std::string& capabilities) const {
    const std::vector<std::string> args = capabilities.empty() ? std::vector<std::string>{"-r", copy_.string()}
                                                               : std::vector<std::string>{capabilities, copy_.string()};
    const testing::ProgramRun run = testing::run_program(*setcap_, args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  // A copy as `setup --tun` leaves it: root's, 0755, cap_net_admin.
  void good_copy() const {
    write_copy(ENGINE);
    setcap("cap_net_admin+ep");
  }

  static constexpr const char* ENGINE = "the pinned engine's bytes";
  std::optional<fs::path> setcap_ = setcap_program();
  testing::TempDir top_;
  fs::path folder_ = top_.path() / "libexec";
  fs::path copy_ = folder_ / "sing-box-1.13.19";
  EnginePin pin_;
};

TEST_F(TunEngineCopy, OnlyARootOwnedUnwritableCopyOfThePinnedEngineWithTheCapabilityPasses) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::optional<TunCopyProblem> problem;
  };
  const auto chown_to_nobody = [](const fs::path& path) { ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0); };
  const std::vector<Case> cases = {
      {"as setup --tun leaves it", [] {}, std::nullopt},
      {"not there", [this] { fs::remove(copy_); }, TunCopyProblem::Missing},
      {"a link to a good copy",
       [this] {
         fs::rename(copy_, folder_ / "elsewhere");
         fs::create_symlink(folder_ / "elsewhere", copy_);
       },
       TunCopyProblem::Missing},
      {"another user's file",
       [this, chown_to_nobody] {
         chown_to_nobody(copy_);
         setcap("cap_net_admin+ep");  // a change of owner clears it
       },
       TunCopyProblem::NotRootOwned},
      {"in another user's folder", [this, chown_to_nobody] { chown_to_nobody(folder_); }, TunCopyProblem::NotRootOwned},
      {"in a folder under another user's", [this, chown_to_nobody] { chown_to_nobody(top_.path()); },
       TunCopyProblem::NotRootOwned},
      {"its group may write it", [this] { fs::permissions(copy_, fs::perms(0775)); }, TunCopyProblem::WritableByOthers},
      {"anyone may write it", [this] { fs::permissions(copy_, fs::perms(0757)); }, TunCopyProblem::WritableByOthers},
      {"anyone may rename it in its folder", [this] { fs::permissions(folder_, fs::perms(0777)); },
       TunCopyProblem::WritableByOthers},
      // Like /tmp: in a sticky folder only an entry's owner may rename it.
      {"under a sticky folder anyone may write", [this] { fs::permissions(top_.path(), fs::perms(01777)); },
       std::nullopt},
      {"other bytes",
       [this] {
         write_copy("another program");
         setcap("cap_net_admin+ep");
       },
       TunCopyProblem::WrongDigest},
      {"no capability", [this] { setcap(""); }, TunCopyProblem::NoCapability},
      {"the capability permitted but not effective", [this] { setcap("cap_net_admin+p"); },
       TunCopyProblem::NoCapability},
      {"another capability", [this] { setcap("cap_net_raw+ep"); }, TunCopyProblem::NoCapability},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(folder_ / "elsewhere");
    ASSERT_EQ(::chown(top_.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(folder_.c_str(), 0, 0), 0);
    fs::permissions(top_.path(), fs::perms(0755));
    fs::permissions(folder_, fs::perms(0755));
    fs::remove(copy_);
    good_copy();
    c.make();
    EXPECT_EQ(tun_copy_problem(copy_, pin_), c.problem);
  }
  // A relative place depends on the folder a command runs in: never fixed.
  good_copy();
  EXPECT_EQ(tun_copy_problem(fs::relative(copy_), pin_), TunCopyProblem::Missing);
  EXPECT_EQ(tun_copy_problem({}, pin_), TunCopyProblem::Missing);
}

TEST_F(TunEngineCopy, InstallingWritesACopyThatPassesWhateverStoodThereAndWhateverTheUmask) {
  // An open, foreign file in an open folder, and folders yet to be made
  // under a umask that would close them to the user.
  write_copy("another program");
  ASSERT_EQ(::chown(copy_.c_str(), NOBODY, NOBODY), 0);
  fs::permissions(copy_, fs::perms(0777));
  fs::permissions(folder_, fs::perms(0777));
  const fs::path deeper = top_.path() / "made" / "by" / "install" / "sing-box-1.13.19";
  const mode_t umask_before = ::umask(077);
  platform::install_capable_file(copy_, ENGINE);
  platform::install_capable_file(deeper, ENGINE);
  ::umask(umask_before);

  for (const fs::path& file : {copy_, deeper}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(tun_copy_problem(file, pin_), std::nullopt);
    EXPECT_EQ(files::read_file(file).value_or(""), ENGINE);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755U);
    for (fs::path folder = file.parent_path(); folder != top_.path(); folder = folder.parent_path()) {
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755U) << folder;
      EXPECT_EQ(st.st_uid, 0U) << folder;
    }
  }
  // Nothing of the writing is left beside the copy.
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"sing-box-1.13.19"});
}

}  // namespace
}  // namespace brisvane::engine
