// Installing the pinned engine from a loopback HTTPS server with archives
// made in memory: only an archive and an executable that both match the pin
// reach bin/, and every failure leaves the data folder as it was.

#include "engine/installation.h"
#include "core/errors.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "support/archive_writer.h"
#include "support/environment.h"
#include "support/http_server.h"
#include "support/os_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace brisvane::engine {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

// The name the installation looks for in the archive on this system.
#ifdef _WIN32
const std::string EXE_NAME = "sing-box.exe";
#else
const std::string EXE_NAME = "sing-box";
#endif
// A short script head of 42 bytes, then 3 MiB of 'x'. Nothing here runs it: the tests compare only
// its bytes and digest.
const std::string ENGINE = "#!/bin/sh\necho 'sing-box version 1.13.19'\n" + std::string(3 << 20, 'x');

// Packs the given bytes as the executable among entries that the installation has to pass over.
// The folder name says linux on Windows too, so the executable has to be found there by its own
// file name.
std::string tar_gz_with(const std::string& exe_bytes) {
  testing::TarWriter tar;
  tar.add("sing-box-1.13.19-linux-amd64/", "", '5');
  tar.add("sing-box-1.13.19-linux-amd64/LICENSE", "license");
  tar.add("sing-box-1.13.19-linux-amd64/" + EXE_NAME, exe_bytes);
  tar.add("sing-box-1.13.19-linux-amd64/libcronet.so", "library");
  return tar.finish_gz();
}

// Binary mode keeps line ends as they are on Windows, so digests and comparisons see the real
// bytes. A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the data folder with its bytes and time, to show that
// nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // Throws when the folder does not exist, so callers create it first.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_regular_file()) {
      // With the write time included, a file replaced by identical bytes still counts as changed.
      files[name] = slurp(entry.path()) + "@" + std::to_string(entry.last_write_time().time_since_epoch().count());
    } else {
      // A folder counts by its presence alone: a temporary file made and removed inside it may
      // move the folder's time, and that is no difference here.
      files[name] = "<folder>";
    }
  }
  return files;
}

class Installation : public ::testing::Test {
 protected:
  Installation() : data_(paths::DataDir::at(home_.path() / "brisvane")) {
    archive_ = tar_gz_with(ENGINE);
    server_.route("/engine.tar.gz", Reply::text(archive_, "application/gzip"));
    server_.route("/moved", Reply::redirect(server_.url("/engine.tar.gz")));
    // The pin points at the redirect, so an install with it takes two requests. One digest covers
    // the compressed archive, the other the unpacked executable; the two are checked separately.
    pin_ = EnginePin{"1.13.19", server_.url("/moved"), hashing::sha256_hex(archive_), hashing::sha256_hex(ENGINE)};
  }

  // Members are initialised in this order, and data_ is built from home_'s path, so home_ has to
  // stay first.
  testing::TempDir home_;
  paths::DataDir data_;
  testing::TestHttpServer server_{{.transport = testing::Transport::Tls}};
  std::string archive_;
  EnginePin pin_;
};

TEST_F(Installation, InstallsTheVerifiedExecutableAndFindsItAfter) {
  std::size_t last_progress = 0;
  const fs::path installed =
      install_engine(data_, pin_, testing::test_ca_bundle(), [&](std::size_t received) { last_progress = received; });

  EXPECT_EQ(installed, data_.singbox_exe);
  EXPECT_EQ(slurp(installed), ENGINE);
  // Progress counts compressed bytes received and ends at the archive's size, not at the 3 MiB of
  // the unpacked file.
  EXPECT_EQ(last_progress, archive_.size());
  EXPECT_TRUE(testing::is_private_executable(installed));
  // Nothing but the executable was unpacked, and no temporary file stayed.
  EXPECT_EQ(snapshot(data_.bin_dir).size(), 1u);
  EXPECT_EQ(engine_path(data_, pin_), installed);

  const auto requests = server_.received();
  // An assertion that ends the test, since requests[1] is read next.
  ASSERT_EQ(requests.size(), 2u);  // the redirect was followed
  EXPECT_EQ(requests[1].path, "/engine.tar.gz");
  EXPECT_EQ(requests[1].header("User-Agent"), "brisvane");
}

TEST_F(Installation, EveryFailureLeavesTheDataFolderAsItWas) {
  const std::string cut = archive_.substr(0, archive_.size() / 2);
  server_.route("/missing", Reply::status_only(404));
  server_.route("/cut",
                Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive_.size()) + "\r\n\r\n" + cut));
  const std::string wrong_exe = tar_gz_with(ENGINE + "!");
  server_.route("/wrong-exe", Reply::text(wrong_exe));
  const std::string without_exe = [] {
    testing::TarWriter tar;
    tar.add("sing-box-1.13.19-linux-amd64/LICENSE", "license");
    return tar.finish_gz();
  }();
  server_.route("/without-exe", Reply::text(without_exe));
  // Damaged after the digest was taken of it: what a wrong pin would let in.
  const std::string damaged = archive_.substr(0, archive_.size() - 100);
  server_.route("/damaged", Reply::text(damaged));

  struct Case {
    const char* what;
    std::string path;
    std::string archive_digest;
    std::string kind;
    std::string message;
  };
  const std::string good = pin_.archive_sha256;
  const Case cases[] = {
      {"archive digest differs", "/engine.tar.gz", std::string(64, '0'), "FileError",
       "скачанный архив sing-box не совпадает с опубликованной суммой — установка отменена"},
      {"executable digest differs", "/wrong-exe", hashing::sha256_hex(wrong_exe), "FileError",
       EXE_NAME + " из архива не совпадает с проверенным — установка отменена"},
      {"download cut short", "/cut", good, "ConnectError", ""},
      {"error status", "/missing", good, "HttpStatusError", "404 Not Found"},
      {"no executable in the archive", "/without-exe", hashing::sha256_hex(without_exe), "FileError",
       "в архиве sing-box нет " + EXE_NAME + " — установка отменена"},
      {"archive that cannot be read", "/damaged", hashing::sha256_hex(damaged), "FileError", ""},
  };
  // An older engine is in place; it must stay untouched.
  paths::ensure_dirs(data_);
  std::ofstream(data_.singbox_exe, std::ios::binary) << "older engine";
  const auto before = snapshot(data_.app_dir);
  for (const Case& c : cases) {
    EnginePin pin = pin_;
    pin.archive_url = server_.url(c.path);
    pin.archive_sha256 = c.archive_digest;
    try {
      (void)install_engine(data_, pin, testing::test_ca_bundle());
      ADD_FAILURE() << c.what << ": installed";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.what;
      }
    }
    EXPECT_EQ(snapshot(data_.app_dir), before) << c.what;
  }
}

TEST_F(Installation, OnlyTheVerifiedFileAtItsPlaceCounts) {
  // Missing, even with an engine on the search path.
  const fs::path elsewhere = home_.path() / "path-bin";
  fs::create_directories(elsewhere);
  // The right bytes, executable and first on PATH: a search there would find a file that even
  // matches the pin, yet the engine must be reported missing.
  std::ofstream(elsewhere / EXE_NAME, std::ios::binary) << ENGINE;
  fs::permissions(elsewhere / EXE_NAME, fs::perms::owner_all);
  // A std::string must not be built from a null pointer, so an unset PATH becomes an empty string.
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  testing::set_environment("PATH", paths::to_utf8(elsewhere) + testing::PATH_SEPARATOR + old_path);
  try {
    (void)engine_path(data_, pin_);
    ADD_FAILURE() << "no engine installed, yet one was found";
  } catch (const EngineTampered&) {
    ADD_FAILURE() << "a missing engine is not a tampered one";
  } catch (const EngineMissing& e) {
    EXPECT_EQ(e.what(), EXE_NAME + " не найден. Запусти `brisvane setup` для автоустановки.");
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit the
  // changed PATH.
  testing::set_environment("PATH", old_path);

  (void)install_engine(data_, pin_, testing::test_ca_bundle());
  const fs::path exe = data_.singbox_exe;
  const auto installed_time = fs::last_write_time(exe);
  struct Case {
    const char* what;
    std::string contents;
  };
  std::string flipped = ENGINE;
  // The middle index, 1572885 of 3145770 bytes, falls among the 'x' bytes, so 0x78 becomes 0x79
  // ('y') and the length stays the same.
  flipped[flipped.size() / 2] ^= 0x01;
  for (const Case& c : {Case{"one byte changed, old time restored", flipped}, Case{"cut short", ENGINE.substr(0, 10)},
                        Case{"empty", ""}}) {
    std::ofstream(exe, std::ios::binary | std::ios::trunc) << c.contents;
    // Writing moved the file's time; putting it back leaves the first case with the size and time
    // of the verified file, so only reading the contents can reveal the change. The stream above
    // is already closed and cannot move the time again.
    fs::last_write_time(exe, installed_time);
    try {
      (void)engine_path(data_, pin_);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const EngineTampered& e) {
      EXPECT_EQ(e.what(), EXE_NAME +
                              " не совпадает с проверенной версией 1.13.19 — файл подменён или повреждён. "
                              "Переустанови движок: `brisvane setup`.")
          << c.what;
    }
  }
  // Installing again puts the verified file back.
  (void)install_engine(data_, pin_, testing::test_ca_bundle());
  // The loop left an empty file in place, so the install had to replace a file that fails the
  // check.
  EXPECT_EQ(engine_path(data_, pin_), exe);
}

// The engine is the folder's own file: a link in its place (dangling, or to
// a file elsewhere) is replaced by the file, and what it pointed at is
// never written.
TEST_F(Installation, ALinkInTheEnginesPlaceIsReplacedNeverFollowed) {
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* what;
    std::optional<std::string> target;  // the linked file's bytes; none: it does not exist
  };
  for (const Case& c : {Case{"a dangling link", std::nullopt}, Case{"a link to a file elsewhere", "mine"}}) {
    SCOPED_TRACE(c.what);
    paths::ensure_dirs(data_);
    fs::remove(data_.singbox_exe);
    const fs::path target = outside / EXE_NAME;
    fs::remove(target);
    if (c.target) {
      std::ofstream(target, std::ios::binary) << *c.target;
    }
    if (!testing::make_symlink(target, data_.singbox_exe)) {
      GTEST_SKIP() << "this system lets the user make no symbolic link";
    }
    EXPECT_EQ(install_engine(data_, pin_, testing::test_ca_bundle()), data_.singbox_exe);
    EXPECT_FALSE(testing::is_symlink(data_.singbox_exe));
    EXPECT_EQ(slurp(data_.singbox_exe), ENGINE);
    EXPECT_EQ(fs::exists(target), c.target.has_value());
    if (c.target) {
      EXPECT_EQ(slurp(target), *c.target);
    }
  }
}

// A FIFO in the engine's place is no engine, and is never read: a read
// would wait for a writer for ever.
TEST_F(Installation, AFifoInTheEnginesPlaceIsRefusedAtOnce) {
  paths::ensure_dirs(data_);
  if (!testing::make_fifo(data_.singbox_exe)) {
    GTEST_SKIP() << "this system has no FIFOs in its folders";
  }
  std::promise<std::string> kind;
  std::future<std::string> answered = kind.get_future();
  std::thread([data = data_, pin = pin_, kind = std::move(kind)]() mutable {
    try {
      (void)engine_path(data, pin);
      kind.set_value("none");
    } catch (const Error& e) {
      kind.set_value(std::string(e.kind()));
    }
  }).detach();
  // A thread that hangs is left behind: the test's end ends it.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "engine_path waits";
  EXPECT_EQ(answered.get(), "EngineTampered");
}

TEST_F(Installation, AZipArchiveServesAsWell) {
  testing::ZipWriter zip;
  zip.add_folder("sing-box-1.13.19-windows-amd64/");
  zip.add("sing-box-1.13.19-windows-amd64/" + EXE_NAME, ENGINE, testing::ZipMethod::Deflate, true);
  const std::string archive = zip.finish();
  server_.route("/engine.zip", Reply::text(archive, "application/zip"));
  EnginePin pin = pin_;
  pin.archive_url = server_.url("/engine.zip");
  // Only the address and archive digest differ from the fixture's pin: the unpacked bytes are the
  // same ENGINE, so its executable digest still holds.
  pin.archive_sha256 = hashing::sha256_hex(archive);
  EXPECT_EQ(slurp(install_engine(data_, pin, testing::test_ca_bundle())), ENGINE);
}

}  // namespace
}  // namespace brisvane::engine
