// A replacement through a symbolic link follows it only where every link
// and the file it ends at belong to the user the process runs as; root is
// held to the same rule. Otherwise the link itself is replaced by the file,
// and what it pointed at stays as it was. Links and files of another user
// are made with lchown and chown, so those cases run as root only.

#include "platform/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t OTHER_USER = 65534;  // nobody

std::optional<std::string> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uid_t owner_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_uid;
}

TEST(ReplaceThroughLinks, OnlyTheUsersOwnLinksToTheUsersOwnFilesAreFollowed) {
  struct Case {
    std::string name;
    bool link_of_other = false;  // the link in the folder is another user's
    bool file_of_other = false;  // the file it ends at is another user's
    bool dangling = false;       // it ends nowhere
    bool through_other = false;  // a second link, another user's, on the way
    bool followed = false;
  };
  const std::vector<Case> cases = {
      {.name = "the user's link to the user's file", .followed = true},
      {.name = "another user's link to the user's file", .link_of_other = true},
      {.name = "the user's link to another user's file", .file_of_other = true},
      {.name = "a link that ends nowhere", .dangling = true},
      {.name = "a chain through another user's link", .through_other = true},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && (c.link_of_other || c.file_of_other || c.through_other)) {
      continue;  // only root may make another user's links and files
    }
    const testing::TempDir dir;
    const fs::path folder = dir.path() / "data";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    const fs::path file = outside / "settings.json";
    if (!c.dangling) {
      std::ofstream(file, std::ios::binary) << "theirs";
      if (c.file_of_other) {
        ASSERT_EQ(::chown(file.c_str(), OTHER_USER, OTHER_USER), 0);
      }
    }
    fs::path pointed = file;
    if (c.through_other) {
      pointed = outside / "middle.json";
      fs::create_symlink(file, pointed);
      ASSERT_EQ(::lchown(pointed.c_str(), OTHER_USER, OTHER_USER), 0);
    }
    const fs::path link = folder / "settings.json";
    fs::create_symlink(pointed, link);
    if (c.link_of_other) {
      ASSERT_EQ(::lchown(link.c_str(), OTHER_USER, OTHER_USER), 0);
    }

    replace_file(link, "ours");

    if (c.followed) {
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(bytes_of(file), "ours");
      continue;
    }
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(owner_of(link), ::geteuid());
    EXPECT_EQ(bytes_of(link), "ours");
    EXPECT_EQ(bytes_of(file), c.dangling ? std::nullopt : std::optional<std::string>("theirs"));
  }
}

}  // namespace
}  // namespace brisvane::platform
