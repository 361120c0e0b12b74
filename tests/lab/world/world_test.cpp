// One lab world, asked directly (no node in between): the probe endpoints,
// the STUN responder, the subscription lists read by our own reader,
// discovery through the stand-ins, and the engine archives read by tar and
// unzip.

#include "core/files.h"
#include "core/hashing.h"
#include "async/run_blocking.h"
#include "net/http_client.h"
#include "net/tls.h"
#include "harvest/discovery.h"
#include "harvest/fetchers.h"
#include "links/parsers.h"
#include "lab_world.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <set>

namespace brisvane::lab {
namespace {

namespace fs = std::filesystem;

// What the world packs: any file does; this one looks like the engine's version line.
constexpr std::string_view FAKE_ENGINE = "#!/bin/sh\necho 'sing-box version 1.13.19'\n";

// A status of -1 means the program did not exit by itself with a code, so it can never pass for a
// success.
struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs a program (no shell) with its output in a file of `folder`.
ProgramRun run_program(const fs::path& folder, std::vector<std::string> argv) {
  // Every run in the same folder shares this one file. That works because runs follow one another
  // and the caller gets the text as a string, not the path.
  const fs::path out = folder / "run-output.txt";
  // Removing the file first means that the text read below cannot come from an earlier run.
  fs::remove(out);
  ChildOptions options;
  options.argv = std::move(argv);
  options.output = Output::File;
  options.output_file = out;
  ChildProcess child(std::move(options));
  EXPECT_TRUE(child.wait(std::chrono::seconds(60)));
  const std::optional<int> status = child.status();
  // WEXITSTATUS only has a meaning after a normal exit, hence the WIFEXITED check: a child ended
  // by a signal, or one with no status yet, gives -1. An output file that cannot be read counts as
  // empty output.
  return ProgramRun{status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, files::read_file(out).value_or("")};
}

// All tests of the suite share one world, which is built before the first and destroyed after the
// last. They must therefore only read from it; files they write go to the shared folder, where a
// reused name replaces the earlier content.
class LabWorldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir();
    // The engine file has to exist before the world is constructed, since the options name it as
    // the engine to pack.
    files::write_file(folder_->path() / "engine", FAKE_ENGINE);
    LabWorldOptions options;
    options.nodes = 40;
    options.seed = 7;
    options.engine = folder_->path() / "engine";
    world_ = new LabWorld(options);
  }
  static void TearDownTestSuite() {
    // The world goes before the folder, because its options point to a file in there.
    delete world_;
    delete folder_;
  }

  static const LabDescription& lab() { return world_->description(); }
  static const fs::path& folder() { return folder_->path(); }

  // Fetches one URL and blocks until the answer is there. Certificates are checked against the
  // lab's own CA bundle unless the caller turns verification off, and the body limit of 256 MiB
  // leaves room for the engine archives.
  static net::Response get(const std::string& url, net::TlsVerify verify = net::TlsVerify::On,
                           net::Redirects redirects = net::Redirects::Follow) {
    net::Request request;
    request.url = url;
    request.timeout_s = 10;
    request.verify = verify;
    request.redirects = redirects;
    request.max_body_bytes = 256u * 1024 * 1024;
    net::ClientOptions options;
    options.connector.tls = net::trust_for(lab().env.ca_bundle);
    return net::fetch_blocking(std::move(request), options);
  }

  // Static because googletest makes a new fixture object for each test, while the suite's set-up
  // and tear-down run without one.
  static testing::TempDir* folder_;
  static LabWorld* world_;
};

testing::TempDir* LabWorldTest::folder_ = nullptr;
LabWorld* LabWorldTest::world_ = nullptr;

TEST_F(LabWorldTest, ProbeEndpointsAnswerAsTheirServicesDo) {
  const Environment& env = lab().env;
  EXPECT_EQ(get(env.health_url).status, 204);
  EXPECT_EQ(get(env.ports_check_url).status, 204);
  // Both endpoints answer 204, so only their addresses can show that they are two separate ones.
  EXPECT_NE(env.health_url, env.ports_check_url);

  const net::Response trace = get(env.trace_url);
  EXPECT_EQ(trace.status, 200);
  // The line breaks on both sides make this match a whole line, so a longer address that merely
  // begins with the expected one fails.
  EXPECT_NE(trace.body.find("\nip=" + lab().home_address + "\n"), std::string::npos) << trace.body;

  // The number put in for "n" is the exact count of bytes the endpoint must send back.
  const net::Response speed = get(expand_url(env.speed_url, {{"n", "123457"}}));
  EXPECT_EQ(speed.status, 200);
  EXPECT_EQ(speed.body.size(), 123457u);

  ASSERT_EQ(env.meta_endpoints.size(), 2u);
  EXPECT_TRUE(env.meta_endpoints[0].url.starts_with("http://"));
  EXPECT_TRUE(env.meta_endpoints[0].url.ends_with("/json/?fields=query,countryCode"));
  EXPECT_TRUE(env.meta_endpoints[1].url.starts_with("https://"));
  EXPECT_TRUE(env.meta_endpoints[1].url.ends_with("/json"));
  for (const MetaEndpoint& meta : env.meta_endpoints) {
    SCOPED_TRACE(meta.url);
    const net::Response answer = get(meta.url);
    ASSERT_EQ(answer.status, 200);
    const std::optional<Json> object = parse_json(answer.body);
    ASSERT_TRUE(object && object->is_object()) << answer.body;
    // Each endpoint names its own JSON fields for address and country, so the same check serves
    // both. The request goes through no node, hence the home address and country are expected.
    EXPECT_EQ((*object)[meta.address_field], lab().home_address);
    EXPECT_EQ((*object)[meta.country_field], lab().home_country);
  }

  const std::span<const std::string> sites = env.local_sites_of("RU");
  ASSERT_EQ(sites.size(), 2u);
  for (const std::string& site : sites) {
    // Any answer below 500 counts, a redirect included: it is kept instead of followed, so the
    // status is the site's own.
    EXPECT_LT(get(site, net::TlsVerify::Off, net::Redirects::Keep).status, 500) << site;
  }
}

TEST_F(LabWorldTest, StunAnswersWithTheSendersAddress) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof local;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  // The bind above asked for port 0, which lets the system choose. Reading the address back fills
  // in the chosen port, which the answer is compared with below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(lab().env.stun_port));
  ASSERT_EQ(::inet_pton(AF_INET, lab().env.stun_host.c_str(), &server.sin_addr), 1);
  // A STUN Binding request that is only a header: type 0x0001, length 0, the magic cookie
  // 0x2112A442 and a transaction id of the 12 bytes 1 to 12.
  const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                     3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  ASSERT_EQ(::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&server), sizeof server), 20);
  // Waiting at most 5 seconds here makes a missing answer fail the test, where recv alone would
  // block for good.
  pollfd ready{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  unsigned char answer[256];
  const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
  ::close(fd);
  // 20 bytes of header, 4 of attribute type and length, and 8 of value: a reserved byte, the
  // family, the port and the IPv4 address.
  ASSERT_EQ(n, 32);
  // Type 0x0101 is the success response to a Binding request.
  EXPECT_EQ(answer[0], 0x01);
  EXPECT_EQ(answer[1], 0x01);
  EXPECT_TRUE(std::equal(request + 4, request + 20, answer + 4)) << "cookie and transaction id come back";
  // XOR-MAPPED-ADDRESS carries the port XORed with the upper half of the cookie. Port 50000
  // (0xC350) travels as 0xE242, and the same XOR brings it back.
  const unsigned port = ((answer[26] << 8) | answer[27]) ^ 0x2112;
  EXPECT_EQ(port, ntohs(local.sin_port));
  // The address is XORed with the whole cookie, byte by byte: 127 arrives as 0x5E and the final 1
  // as 0x43. First and last byte are compared with those of 127.0.0.1.
  EXPECT_EQ(answer[28] ^ 0x21, 127);
  EXPECT_EQ(answer[31] ^ 0x42, 1);
}

TEST_F(LabWorldTest, ListsReadIntoExactlyTheDescribedLinks) {
  const fetchers::FetchResult fetched = async::run_blocking(fetchers::fetch_all(lab().source_urls(), {.tls = net::trust_for(lab().env.ca_bundle), .timeout_s = 3.0}));
  // The loop below pairs sources and reports by index, so there must be one report for each
  // source, in the order of the URLs.
  ASSERT_EQ(fetched.report.size(), 4u);
  std::set<std::string> described;
  for (const LabNode& node : lab().nodes) {
    const std::optional<Node> read = parsers::parse_uri(node.link);
    ASSERT_TRUE(read.has_value()) << node.link;
    described.insert(read->key());
  }
  std::set<std::string> merged;
  for (const Node& node : fetched.nodes) {
    merged.insert(node.key());
  }
  EXPECT_EQ(merged, described);
  // The sets above hide repeats; comparing the counts also catches a node that the merge returned
  // twice.
  EXPECT_EQ(fetched.nodes.size(), lab().nodes.size());

  for (std::size_t i = 0; i < lab().sources.size(); ++i) {
    const LabSource& source = lab().sources[i];
    const fetchers::SourceReport& report = fetched.report[i];
    SCOPED_TRACE(source.kind + " " + source.url);
    if (source.kind == "missing") {
      EXPECT_TRUE(report.error.starts_with("HttpStatusError: 404")) << report.error;
      continue;
    }
    if (source.kind == "stalled") {
      // This source is what the 3 second limit of the fetch above is for: its report must show the
      // timeout while the other lists still deliver their nodes.
      EXPECT_TRUE(report.error.starts_with("TimeoutError")) << report.error;
      continue;
    }
    EXPECT_EQ(report.error, "");
    EXPECT_EQ(report.count, source.node_ids.size());

    // The command-line reader makes the same nodes of the list as of the described links.
    std::string links;
    // A node id is the node's position in the description's list of nodes.
    for (const int id : source.node_ids) {
      links += lab().nodes[static_cast<std::size_t>(id)].link + "\n";
    }
    files::write_file(folder() / "served.txt", get(source.url).body);
    files::write_file(folder() / "described.txt", links);
    const std::string cli = std::string(BRISVANE_BIN_DIR) + "/brisvane";
    const ProgramRun served = run_program(folder(), {cli, "parse", (folder() / "served.txt").string()});
    const ProgramRun expected = run_program(folder(), {cli, "parse", (folder() / "described.txt").string()});
    EXPECT_EQ(served.status, 0);
    // Two empty outputs would be equal too, so the line count first proves that the reader printed
    // one line for each node of the list.
    EXPECT_EQ(std::count(served.out.begin(), served.out.end(), '\n'), static_cast<long>(source.node_ids.size()));
    EXPECT_EQ(served.out, expected.out);
  }
}

TEST_F(LabWorldTest, DiscoveryFindsTheDescribedFiles) {
  const std::vector<std::string> urls = async::run_blocking(discovery::discover(lab().env, system_clock()));
  // Compared as vectors, so the order of the discovered files matters as well as their addresses.
  EXPECT_EQ(urls, lab().discovered_urls);

  const fetchers::FetchResult fetched = async::run_blocking(fetchers::fetch_all(urls, {.tls = net::trust_for(lab().env.ca_bundle), .timeout_s = 5.0}));
  for (const fetchers::SourceReport& report : fetched.report) {
    // Discovery also returns files that cannot be read. Those must report an error and no nodes,
    // every other one no error and at least one node.
    const bool dead = std::find(lab().dead_discovered_urls.begin(), lab().dead_discovered_urls.end(), report.url) !=
                      lab().dead_discovered_urls.end();
    EXPECT_EQ(report.error.empty(), !dead) << report.url << ": " << report.error;
    EXPECT_EQ(report.count > 0, !dead) << report.url;
  }
  EXPECT_EQ(fetched.nodes.size(), lab().nodes.size());
}

TEST_F(LabWorldTest, EngineArchivesUnpackToTheReleaseLayout) {
  // Both archives pack the same file under different names, so a single hash holds for both pins.
  const std::string engine_sha256 = hashing::sha256_hex(FAKE_ENGINE);
  struct Case {
    EnginePin pin;
    std::string name;
    std::string folder;
    std::string exe;
    std::string library;
  };
  const std::vector<Case> cases = {
      {lab().linux_engine, "sing-box-1.13.19-linux-amd64.tar.gz", "sing-box-1.13.19-linux-amd64/", "sing-box",
       "libcronet.so"},
      {lab().windows_engine, "sing-box-1.13.19-windows-amd64.zip", "sing-box-1.13.19-windows-amd64/", "sing-box.exe",
       "libcronet.dll"},
  };
  EXPECT_EQ(lab().env.engine.archive_url, lab().linux_engine.archive_url);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pin.version, "1.13.19");
    EXPECT_TRUE(c.pin.archive_url.ends_with("/releases/download/v1.13.19/" + c.name)) << c.pin.archive_url;
    EXPECT_EQ(c.pin.exe_sha256, engine_sha256);
    const net::Response download = get(c.pin.archive_url);
    ASSERT_EQ(download.status, 200);
    // The pin covers the archive's bytes as downloaded; the hash of the unpacked executable is
    // compared separately below.
    EXPECT_EQ(hashing::sha256_hex(download.body), c.pin.archive_sha256);

    const fs::path archive = folder() / c.name;
    files::write_file(archive, download.body);
    const fs::path unpacked = folder() / ("unpacked-" + c.name);
    fs::create_directories(unpacked);
    const bool tar = c.name.ends_with(".tar.gz");
    // Both tools print one bare entry name per line in archive order, so one expected text fits
    // the two formats and fixes the order of the entries too.
    const ProgramRun listing = tar ? run_program(folder(), {"/bin/tar", "-tzf", archive.string()})
                                   : run_program(folder(), {"/usr/bin/unzip", "-Z1", archive.string()});
    ASSERT_EQ(listing.status, 0) << listing.out;
    EXPECT_EQ(listing.out,
              c.folder + "\n" + c.folder + "LICENSE\n" + c.folder + c.exe + "\n" + c.folder + c.library + "\n");
    const ProgramRun unpack =
        tar ? run_program(folder(), {"/bin/tar", "-xzf", archive.string(), "-C", unpacked.string()})
            : run_program(folder(), {"/usr/bin/unzip", "-q", archive.string(), "-d", unpacked.string()});
    ASSERT_EQ(unpack.status, 0) << unpack.out;
    const fs::path exe = unpacked / c.folder / c.exe;
    EXPECT_EQ(hashing::sha256_hex(files::read_file(exe).value_or("")), c.pin.exe_sha256);
    if (tar) {
      struct stat info {};
      ASSERT_EQ(::stat(exe.c_str(), &info), 0);
      // The mask drops the file type bits: a regular file's 0100755 becomes 0755. The mode is
      // compared for the tar archive only.
      EXPECT_EQ(info.st_mode & 07777, 0755u);
    }
  }
}

}  // namespace
}  // namespace brisvane::lab
