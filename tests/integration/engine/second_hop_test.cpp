// WARP registration against a loopback HTTPS stand-in, with the key pair
// from an engine program: what is sent, what is stored and logged, and that
// a refusal or a failed request leaves the stored profile as it was.

#include "engine/second_hop.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/logs.h"
#include "support/engine_program.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/warp_standin.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace brisvane::engine::second_hop {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

// 2027-01-15 08:00:00.5 UTC.
constexpr double REGISTERED_AT = 1'800'000'000.5;

class WarpRegistration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One log for the process, read by the test that looks at it.
    const paths::DataDir home = paths::DataDir::from_environment();
    std::error_code ignored;
    // Removed before logs::setup opens it, so that lines of an earlier run cannot satisfy the log
    // checks. A file that does not exist is no error here.
    fs::remove(home.app_log, ignored);
    paths::ensure_dirs(home);
    logs::setup(home.app_log);
  }

  WarpRegistration() : data_(paths::DataDir::at(home_.path() / "brisvane")) {
    env_.warp_api = warp_.api_url();
    env_.warp_default_host = "engage.example";
    env_.ca_bundle = testing::test_ca_bundle();
  }

  Profile register_now() { return register_warp(testing::engine_program(), env_, data_, clock_); }

  std::string failure_of_registration() {
    try {
      (void)register_now();
    } catch (const SecondHopError& e) {
      return e.what();
    }
    return "(зарегистрирован)";
  }

  // A stored profile that a failed registration must leave alone.
  std::string store_an_imported_profile() {
    Profile imported;
    imported.kind = "import";
    imported.label = "own.conf";
    imported.private_key = "own-private-key";
    imported.addresses = {"10.9.0.2/32"};
    imported.peer_public_key = "own-public-key";
    imported.peer_host = "203.0.113.1";
    imported.peer_port = 51820;
    save(data_, imported);
    // The exact text of the file is returned, not the parsed profile, so a later comparison also
    // notices a rewrite that leaves the values alone. value() throws if save left no file.
    return files::read_file(data_.second_hop_file).value();
  }

  testing::TempDir home_;
  // Has to stay below home_: members are built in the order of declaration, and the constructor
  // derives this one from home_'s path.
  paths::DataDir data_;
  testing::WarpStandIn warp_;
  testing::FakeClock clock_{REGISTERED_AT};
  Environment env_;
};

TEST_F(WarpRegistration, RegistersTheEnginesKeyAndStoresTheProfile) {
  const std::optional<KeyPair> keys = generate_keypair(testing::engine_program());
  ASSERT_TRUE(keys);
  // With another profile already stored, the later load() can only equal the new one if
  // registration replaced it.
  store_an_imported_profile();

  const Profile profile = register_now();

  const testing::WarpExpectation expected = warp_.expectation();
  EXPECT_EQ(profile.kind, "warp");
  EXPECT_EQ(profile.label, "Cloudflare WARP");
  EXPECT_EQ(profile.peer_host, expected.peer_host);
  EXPECT_EQ(profile.peer_port, 2408);
  EXPECT_EQ(profile.peer_public_key, expected.peer_public_key);
  EXPECT_EQ(profile.addresses, expected.addresses);
  EXPECT_EQ(profile.reserved, expected.reserved);
  EXPECT_EQ(profile.mtu, 1280);
  // A WireGuard key has 32 bytes, and base64 turns each started group of 3 into 4 characters: 11
  // groups, 44 characters.
  EXPECT_EQ(profile.private_key.size(), 44u);
  EXPECT_EQ(load(data_), profile);  // replaced the imported one

  const auto requests = warp_.server().received();
  // Exactly one request: a repeated one would fail here. Fatal, because requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  const testing::ReceivedRequest& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v0a5641/reg");
  EXPECT_EQ(sent.header("User-Agent"), "brisvane/0.2");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  const Json body = Json::parse(sent.body);
  std::vector<std::string> names;
  for (const auto& [name, value] : body.items()) {
    names.push_back(name);
  }
  // The order of the fields is compared as well as their names. An object sorted by name would
  // start with "fcm_token", not with "key".
  EXPECT_EQ(names, (std::vector<std::string>{"key", "install_id", "fcm_token", "locale", "tos", "model",
                                             "serial_number", "key_type", "tunnel_type"}));
  // REGISTERED_AT ends in .5, which shows as .500000: six digits of a second, then the offset. The
  // time thus comes from the clock passed in, not from the system.
  EXPECT_EQ(body["tos"], "2027-01-15T08:00:00.500000+00:00");
  if (testing::engine_is_fake()) {
    // The fake always makes the same pair, so the key sent is known.
    EXPECT_EQ(body["key"], keys->public_key);
    EXPECT_EQ(profile.private_key, keys->private_key);
  }

  // One line names the peer; nothing of the keys reaches the log.
  const std::string log = files::read_file(paths::DataDir::from_environment().app_log).value_or("");
  EXPECT_NE(log.find("brisvane.second_hop WARP зарегистрирован, точка входа 127.0.0.1:2408\n"), std::string::npos)
      << log;
  // The public key is looked for too, in the next check, taken from the request itself so that it
  // holds with every engine.
  EXPECT_EQ(log.find(profile.private_key), std::string::npos);
  EXPECT_EQ(log.find(body["key"].get<std::string>()), std::string::npos);
}

TEST_F(WarpRegistration, ARefusalOrAFailedRequestKeepsTheStoredProfile) {
  const std::string stored = store_an_imported_profile();
  struct Case {
    const char* what;
    void (*arrange)(testing::WarpStandIn&, Environment&);
    std::string message;  // the whole message, or its beginning when it ends in "…"
  };
  const Case cases[] = {
      {"403", [](testing::WarpStandIn& w, Environment&) { w.refuse(403); },
       "Cloudflare отклонил регистрацию WARP (HTTP 403). Сторонние клиенты им не поддерживаются — используйте "
       "WireGuard-конфиг, например Proton VPN Free"},
      {"429", [](testing::WarpStandIn& w, Environment&) { w.refuse(429); },
       "Cloudflare отклонил регистрацию WARP (HTTP 429)…"},
      {"an answer that is not JSON",
       [](testing::WarpStandIn& w, Environment&) {
         // The status stays 200, so it is the body that has to be recognised as unusable.
         w.server().route("/v0a5641/reg", Reply::text("<html>captcha</html>", "text/html"));
       },
       "не удалось связаться с Cloudflare: ответ не JSON (HTTP 200)"},
      {"an answer without the config",
       [](testing::WarpStandIn& w, Environment&) { w.server().route("/v0a5641/reg", Reply::json("{}")); },
       "Cloudflare ответил без нужных полей (нет config)"},
      {"a connection cut",
       [](testing::WarpStandIn& w, Environment&) { w.server().on_accept(testing::OnAccept::Reset); },
       "не удалось связаться с Cloudflare: …"},
      {"nothing listening", [](testing::WarpStandIn&, Environment& env) { env.warp_api = "https://127.0.0.1:1/reg"; },
       "не удалось связаться с Cloudflare: …"},
  };
  for (const Case& c : cases) {
    testing::WarpStandIn fresh;
    Environment env = env_;
    env.warp_api = fresh.api_url();
    // Comes after warp_api is set, because the last case replaces that address with one where
    // nothing listens.
    c.arrange(fresh, env);
    // Stays empty if the registration succeeds. No expected text is empty, so both comparisons
    // below then fail.
    std::string message;
    try {
      (void)register_warp(testing::engine_program(), env, data_, clock_);
    } catch (const SecondHopError& e) {
      message = e.what();
    }
    if (c.message.ends_with("…")) {
      // "…" takes three bytes in UTF-8, so its size is asked for instead of cutting off one
      // character.
      const std::string start = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_TRUE(message.starts_with(start)) << c.what << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.what;
    }
    // The profile is stored once, before the loop, so this also shows that none of the earlier
    // cases changed it.
    EXPECT_EQ(files::read_file(data_.second_hop_file), stored) << c.what;
  }
}

TEST(EngineKeyPair, AnEngineThatGivesNoPairFailsInAnOrderlyWay) {
  // A program that cannot be started is a file error, not a SecondHopError. This needs no fake
  // engine, so it stands before the skip.
  EXPECT_THROW((void)generate_keypair("/nonexistent/sing-box"), FileError);
  if (!testing::engine_is_fake()) {
    GTEST_SKIP() << "the knobs are the fake engine's";
  }
  for (const char* mode : {"nothing", "private"}) {
    ::setenv("BRISVANE_FAKE_KEYPAIR", mode, 1);
    try {
      (void)generate_keypair(testing::engine_program());
      // Reached only when no exception came. It does not end the test, so the other mode is still
      // tried.
      ADD_FAILURE() << mode;
    } catch (const SecondHopError& e) {
      EXPECT_STREQ(e.what(), "sing-box не выдал ключи WireGuard") << mode;
    }
  }
  // An engine that never ends is ended at the limit; that is no second-hop
  // failure but a time-out.
  ::setenv("BRISVANE_FAKE_KEYPAIR", "hang", 1);
  // The short limit of 200 ms keeps the test quick, as the whole of it has to pass before the
  // engine is ended.
  EXPECT_THROW((void)generate_keypair(testing::engine_program(), std::chrono::milliseconds(200)), TimeoutError);
  ::unsetenv("BRISVANE_FAKE_KEYPAIR");
}

}  // namespace
}  // namespace brisvane::engine::second_hop
