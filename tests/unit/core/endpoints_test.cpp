// The endpoint table and the environment built from it.

#include "core/endpoints.h"

#include <gtest/gtest.h>

namespace brisvane {
namespace {

TEST(Environment, FromConstantsCarriesEveryEndpoint) {
  const Environment env = Environment::from_constants("/carried/cacert.pem");
  EXPECT_EQ(env.health_url, endpoints::HEALTH_URL);
  EXPECT_TRUE(env.health_url.starts_with("http://") && env.health_url.ends_with("/generate_204"));
  EXPECT_TRUE(env.ports_check_url.find(":8080/generate_204") != std::string::npos);
  EXPECT_TRUE(env.trace_url.starts_with("https://") && env.trace_url.ends_with("/cdn-cgi/trace"));
  ASSERT_EQ(env.meta_endpoints.size(), 2u);
  EXPECT_TRUE(env.meta_endpoints[0].url.starts_with("http://"));
  EXPECT_TRUE(env.meta_endpoints[0].url.ends_with("/json/?fields=query,countryCode"));
  EXPECT_EQ(env.meta_endpoints[0].address_field, "query");
  EXPECT_EQ(env.meta_endpoints[1].country_field, "country");
  EXPECT_EQ(env.local_sites_of("RU").size(), 2u);
  EXPECT_TRUE(env.local_sites_of("DE").empty());
  EXPECT_EQ(env.stun_port, 19302);
  EXPECT_EQ(env.engine.version, "1.13.19");
  EXPECT_EQ(env.engine.archive_sha256.size(), 64u);
  EXPECT_EQ(env.engine.exe_sha256.size(), 64u);
  EXPECT_TRUE(env.engine.archive_url.find(env.engine.version) != std::string::npos);
  EXPECT_TRUE(env.warp_api.ends_with("/v0a5641/reg"));
  EXPECT_FALSE(env.warp_default_host.empty());
  EXPECT_EQ(env.ca_bundle, "/carried/cacert.pem");
#ifdef _WIN32
  EXPECT_TRUE(env.tun_engine_dir.empty());  // TUN's rights are the elevated application's there
#else
  // The copy that holds TUN's rights: a fixed folder of root's, never one a user may write.
  EXPECT_EQ(env.tun_engine_dir, "/usr/local/libexec/brisvane");
#endif
}

TEST(ExpandUrl, FillsNamedPlaceholders) {
  EXPECT_EQ(expand_url(endpoints::SPEED_URL, {{"n", "1000"}}), "https://speed.cloudflare.com/__down?bytes=1000");
  EXPECT_EQ(expand_url(endpoints::LISTING_URL, {{"repo", "o/r"}, {"branch", "main"}}),
            "https://data.jsdelivr.com/v1/packages/gh/o/r@main?structure=flat");
  // Both {a} become 1, {b} has no value and stays as written, and the lone brace at the end is
  // kept as plain text.
  EXPECT_EQ(expand_url("x/{a}/{b}/{a}{", {{"a", "1"}}), "x/1/{b}/1{");
  EXPECT_EQ(expand_url("{a}", {{"a", "{b}"}, {"b", "2"}}), "{b}");  // values are not expanded again
}

}  // namespace
}  // namespace brisvane
