// The release archive readers: the member is found by its file name in the
// archive's own order, and an archive that cannot be read is an error, never
// a wrong member.

#include "core/errors.h"
#include "engine/archive.h"
#include "support/archive_writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brisvane::archive {
namespace {

using testing::TarWriter;
using testing::ZipMethod;
using testing::ZipWriter;

const std::string ENGINE = "engine bytes \x7f" + std::string(70000, 'e') + "end";
const std::string OTHER = "license text";

TEST(ZipReader, FindsTheMemberByItsFileNameInAnyFolder) {
  struct Case {
    const char* what;
    ZipMethod method;
    bool descriptor;
  };
  for (const Case& c : {Case{"stored", ZipMethod::Store, false}, Case{"deflated", ZipMethod::Deflate, false},
                        Case{"deflated, sizes after the data", ZipMethod::Deflate, true}}) {
    ZipWriter zip;
    zip.add_folder("sing-box-1.13.19-windows-amd64/");
    zip.add("sing-box-1.13.19-windows-amd64/LICENSE", OTHER, c.method, c.descriptor);
    zip.add("sing-box-1.13.19-windows-amd64/sing-box.exe", ENGINE, c.method, c.descriptor);
    zip.add("sing-box-1.13.19-windows-amd64/libcronet.dll", OTHER, c.method, c.descriptor);
    EXPECT_EQ(zip_member(zip.finish(), "sing-box.exe"), ENGINE) << c.what;
    EXPECT_EQ(find_member(zip.finish(), "sing-box.exe"), ENGINE) << c.what;
    EXPECT_EQ(zip_member(zip.finish(), "sing-box"), std::nullopt) << c.what;
  }
}

TEST(ZipReader, OnlyAWholeFileNameMatchesAndTheFirstMatchWins) {
  ZipWriter zip;
  zip.add_folder("sing-box.exe/");
  zip.add("tools/not-sing-box.exe", OTHER);
  zip.add("a\\sing-box.exe", ENGINE, ZipMethod::Store);  // written by a Windows tool
  zip.add("b/sing-box.exe", OTHER);
  EXPECT_EQ(zip_member(zip.finish(), "sing-box.exe"), ENGINE);
}

TEST(ZipReader, DamagedArchivesAreErrors) {
  ZipWriter zip;
  zip.add("dir/sing-box.exe", ENGINE, ZipMethod::Deflate);
  const std::string good = zip.finish();

  // Cut anywhere: before the end record it is no zip, after it the member's
  // data or its directory is missing.
  for (std::size_t keep : {std::size_t{0}, std::size_t{10}, good.size() / 2, good.size() - 1}) {
    EXPECT_THROW((void)zip_member(good.substr(0, keep), "sing-box.exe"), ValueError) << keep;
  }
  // The data's first bytes cut away but the directory kept.
  std::string shifted = good;
  shifted.erase(40, 200);
  EXPECT_THROW((void)zip_member(shifted, "sing-box.exe"), ValueError);
  // One byte of the stored data changed: the CRC says so.
  ZipWriter stored;
  stored.add("sing-box.exe", ENGINE, ZipMethod::Store);
  std::string flipped = stored.finish();
  flipped[30 + 12 + 100] ^= 0x01;
  EXPECT_THROW((void)zip_member(flipped, "sing-box.exe"), ValueError);
  // Neither zip nor tar.gz.
  EXPECT_THROW((void)find_member("#!/bin/sh\necho sing-box\n", "sing-box"), ValueError);
}

TEST(TarGzReader, FindsTheMemberWhateverFormItsNameTakes) {
  const std::string folder = "sing-box-1.13.19-linux-amd64/";
  const std::string deep = std::string(120, 'd') + "/" + std::string(20, 'e') + "/sing-box";
  const std::string very_long = std::string(200, 'l') + "/" + std::string(150, 'm') + "/sing-box";
  struct Case {
    const char* what;
    TarWriter tar;
  };
  std::vector<Case> cases;
  {
    TarWriter tar;
    tar.add(folder, "", '5');
    tar.add(folder + "LICENSE", OTHER);
    tar.add(folder + "sing-box", ENGINE);
    tar.add(folder + "libcronet.so", OTHER);
    cases.push_back({"in the release's folder", tar});
  }
  {
    TarWriter tar;
    tar.add(deep, ENGINE);
    cases.push_back({"name split into ustar prefix and name", tar});
  }
  {
    TarWriter tar;
    tar.add_gnu_long(very_long, ENGINE);
    cases.push_back({"GNU long name", tar});
  }
  {
    TarWriter tar;
    tar.add_pax(very_long, ENGINE);
    cases.push_back({"PAX path", tar});
  }
  {
    TarWriter tar;
    tar.add(folder + "sing-box", "", '2');  // a symbolic link of that name
    tar.add(folder + "sing-box/", "", '5');
    tar.add("other/sing-box", ENGINE);
    tar.add("later/sing-box", OTHER);
    cases.push_back({"links and folders skipped, first file wins", tar});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(tar_gz_member(c.tar.finish_gz(), "sing-box"), ENGINE) << c.what;
    EXPECT_EQ(find_member(c.tar.finish_gz(), "sing-box"), ENGINE) << c.what;
  }
  // A long name's entry says what the next entry is called; it does not stay.
  TarWriter gnu;
  gnu.add_gnu_long(very_long + "-old", OTHER);
  gnu.add("x/sing-box", ENGINE);
  EXPECT_EQ(tar_gz_member(gnu.finish_gz(), "sing-box"), ENGINE);
  // Several gzip members one after another make one stream.
  TarWriter split;
  split.add("a/LICENSE", OTHER);
  std::string body = split.finish();
  body.resize(512 * 2);
  TarWriter second;
  second.add("a/sing-box", ENGINE);
  const std::string joined = testing::gzip_bytes(body) + second.finish_gz();
  EXPECT_EQ(tar_gz_member(joined, "sing-box"), ENGINE);
  // No such member.
  EXPECT_EQ(tar_gz_member(cases.front().tar.finish_gz(), "sing-box.exe"), std::nullopt);
}

TEST(TarGzReader, DamagedArchivesAreErrors) {
  TarWriter tar;
  tar.add("sing-box-1.13.19-linux-amd64/LICENSE", OTHER);
  tar.add("sing-box-1.13.19-linux-amd64/sing-box", ENGINE);
  const std::string plain = tar.finish();
  const std::string good = testing::gzip_bytes(plain);
  for (std::size_t keep : {std::size_t{2}, std::size_t{20}, good.size() / 2, good.size() - 9}) {
    EXPECT_THROW((void)tar_gz_member(good.substr(0, keep), "sing-box"), ValueError) << keep;
  }
  // The compressed stream itself garbled.
  std::string garbled = good;
  for (std::size_t i = 30; i < 60; ++i) {
    garbled[i] = static_cast<char>(~garbled[i]);
  }
  EXPECT_THROW((void)tar_gz_member(garbled, "sing-box"), ValueError);
  // A header whose checksum does not match.
  std::string bad_header = plain;
  bad_header[512 + 520] = 'X';  // inside the second entry's header name
  EXPECT_THROW((void)tar_gz_member(testing::gzip_bytes(bad_header), "sing-box"), ValueError);
  // The tar cut inside the member's data, compressed cleanly.
  EXPECT_THROW((void)tar_gz_member(testing::gzip_bytes(plain.substr(0, 512 * 3 + 100)), "sing-box"), ValueError);
}

}  // namespace
}  // namespace brisvane::archive
