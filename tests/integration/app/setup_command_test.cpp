// `brisvane setup` from the command line to a running engine: the pinned
// archive downloaded over verified HTTPS from a loopback server (the
// Windows release's zip on Windows, the Linux tar.gz elsewhere), checked,
// unpacked into the data folder, and the installed program asked its
// version. The engine in the archive is the build's fake engine.

#include "app/cli/command_line.h"
#include "app/cli/desktop.h"
#include "core/app_context.h"
#include "core/files.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "support/archive_writer.h"
#include "support/fake_system_proxy.h"
#include "support/http_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <string>

namespace brisvane::cli {
namespace {

TEST(SetupCommand, InstallsThePinnedEngineOverVerifiedHttpsAndAsksItsVersion) {
  const std::string engine = files::read_file(testing::build_program("brisvane-fake-engine")).value_or("");
  ASSERT_FALSE(engine.empty());
#ifdef _WIN32
  testing::ZipWriter zip;
  zip.add_folder("sing-box-1.13.19-windows-amd64/");
  zip.add("sing-box-1.13.19-windows-amd64/sing-box.exe", engine);
  const std::string archive = zip.finish();
#else
  testing::TarWriter tar;
  tar.add("sing-box-1.13.19-linux-amd64/sing-box", engine);
  const std::string archive = tar.finish_gz();
#endif
  testing::TestHttpServer server({.transport = testing::Transport::Tls});
  server.route("/release", testing::Reply::text(archive, "application/octet-stream"));

  const testing::TempDir home;
  AppContext context;
  context.env = Environment::from_constants(testing::test_ca_bundle());
  context.env.engine = EnginePin{"1.13.19", server.url_for("localhost", "/release"), hashing::sha256_hex(archive),
                                 hashing::sha256_hex(engine)};
  context.data = paths::DataDir::at(home.path() / paths::from_utf8("данные brisvane"));

  testing::NoProxySettings no_settings;
  sysproxy::SystemProxy no_proxy(no_settings);
  Desktop desktop{no_proxy, [] { return false; }};
  EXPECT_EQ(run_command_line(context, desktop, {"setup"}), 0);
  EXPECT_EQ(files::read_file(context.data.singbox_exe).value_or(""), engine);
  EXPECT_EQ(server.requests("/release"), 1);
}

}  // namespace
}  // namespace brisvane::cli
