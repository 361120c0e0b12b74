// The lab's node mix and its share links, before anything listens: the
// proportions, the seed, and that our reader reads every kind of link into
// the outbound its server expects.

#include "mix.h"
#include "links/parsers.h"
#include "share_links.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

namespace brisvane::lab {
namespace {

TEST(LabMix, FaultsKeepTheirSharesAtEverySize) {
  // With 100 nodes every remainder is zero, so the counts must be the table itself.
  EXPECT_EQ(fault_counts(100), FAULT_PER_HUNDRED);
  // The sizes lie on both sides of 11, where the rule of at least one node per fault begins.
  for (const int count : {1, 5, 10, 11, 37, 150, 1200, 2000}) {
    SCOPED_TRACE("count " + std::to_string(count));
    const std::array<int, FAULT_COUNT> counts = fault_counts(count);
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), count);
    for (int i = 0; i < FAULT_COUNT; ++i) {
      const double share = count * FAULT_PER_HUNDRED[i] / 100.0;
      if (count >= FAULT_COUNT) {
        EXPECT_GE(counts[i], 1) << fault_name(static_cast<Fault>(i));
      }
      // Largest remainder keeps each count within one node of its share. Smaller lists are left
      // out because None pays for the missing faults: with 11 nodes it has 1 where its share is
      // 4.4.
      if (count >= 100) {
        EXPECT_NEAR(counts[i], share, 1.0) << fault_name(static_cast<Fault>(i));
      }
    }
  }
}

TEST(LabMix, TheSeedFixesTheWholeList) {
  const auto links = [](std::uint64_t seed) {
    std::vector<std::string> out;
    for (const PlannedNode& node : plan_nodes(150, seed)) {
      // The port depends on the id alone, so two lists can differ only through the plan.
      out.push_back(share_link(node, 40000 + node.id));
    }
    return out;
  };
  EXPECT_EQ(links(5), links(5));
  EXPECT_NE(links(5), links(6));
  // Exits are one per node.
  std::set<std::string> exits;
  // 2000 nodes fill eight blocks of 250, so this also covers the step from one third octet to the
  // next.
  for (const PlannedNode& node : plan_nodes(2000, 1)) {
    EXPECT_TRUE(exits.insert(node.exit_address).second) << node.exit_address;
  }
}

TEST(LabMix, HostileNodesFollowTheMixInTurnAndLeaveItAsItWas) {
  const std::vector<PlannedNode> plain = plan_nodes(150, 3);
  const std::vector<PlannedNode> with_hostile = plan_nodes(150, 3, {}, 40);
  // Stops the test on a wrong size, since the loops below index by these lengths.
  ASSERT_EQ(with_hostile.size(), 190u);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(with_hostile[i].name, plain[i].name);
    EXPECT_EQ(with_hostile[i].secret, plain[i].secret);
  }
  std::set<std::pair<Fault, Kind>> seen;
  for (std::size_t i = plain.size(); i < with_hostile.size(); ++i) {
    const PlannedNode& node = with_hostile[i];
    // Parity counts from the end of the mix, not from the start of the list.
    EXPECT_EQ(node.fault, (i - plain.size()) % 2 == 0 ? Fault::HostileLarge : Fault::HostileEndless) << i;
    EXPECT_TRUE(carried(node.kind)) << i;
    seen.emplace(node.fault, node.kind);
  }
  // Two faults times 16 kinds take 32 nodes; the last 8 of the 40 repeat pairs already seen.
  EXPECT_EQ(seen.size(), 32u) << "each hostile fault walks all 16 carried kinds";
}

TEST(LabMix, EveryBlockOfTheDomesticSitesExitsInRussia) {
  // 400 nodes hold 24 with this fault, so the check inside does run.
  for (const PlannedNode& node : plan_nodes(400, 2)) {
    if (node.fault == Fault::BlocksLocal) {
      EXPECT_EQ(node.country, "RU") << node.id;
    }
  }
}

// What the reader must make of each kind's link for the server (or the
// engine's check) to see what the lab means.
TEST(LabMix, OurReaderReadsEveryKindIntoWhatItsServerExpects) {
  std::set<Kind> seen;
  // Large enough for every kind to come up whatever offsets the seed draws: 600 nodes have 36
  // unsupported and 48 refused ones, for three and four kinds.
  for (const PlannedNode& node : plan_nodes(600, 4)) {
    seen.insert(node.kind);
    const int port = 40000 + node.id;
    const std::string link = share_link(node, port);
    SCOPED_TRACE(std::string(kind_name(node.kind)) + " " + link);
    const std::optional<Node> read = parsers::parse_uri(link);
    ASSERT_TRUE(read.has_value());
    const Json outbound = read->tagged("x");
    EXPECT_EQ(read->protocol, protocol_of(node.kind));
    EXPECT_EQ(read->server, node.host);
    EXPECT_EQ(read->port, port);
    EXPECT_EQ(read->name, node.name);
    const std::string_view transport = transport_of(node.kind);
    // The lab calls hysteria2's transport udp, while the reader reports tcp for it.
    EXPECT_EQ(read->transport(), transport == "udp" ? "tcp" : transport);
    const std::string_view tls = tls_of(node.kind);
    EXPECT_EQ(read->security(), tls == "none" ? "none" : tls == "reality" ? "reality" : "tls");

    const std::string_view protocol = protocol_of(node.kind);
    // Compared with link_secret and not secret, because BadCredentials nodes carry a different one
    // in the link. A missing field reads as an empty string and fails.
    EXPECT_EQ(outbound.value(protocol == "vmess" || protocol == "vless" ? "uuid" : "password", ""), node.link_secret);
    if (tls == "verified" || tls == "insecure") {
      EXPECT_EQ(outbound["tls"]["server_name"], NODE_SERVER_NAME);
      // Both TLS forms name the same server; only the insecure flag tells them apart.
      EXPECT_EQ(outbound["tls"]["insecure"], tls == "insecure");
    }
    if (transport == "ws") {
      EXPECT_EQ(outbound["transport"]["path"], node.path);
    }
    if (protocol == "shadowsocks") {
      EXPECT_EQ(outbound["method"], node.method);
    }
    if (protocol == "vmess") {
      EXPECT_EQ(outbound["security"], node.security);
    }
    if (!node.flow.empty()) {
      EXPECT_EQ(outbound["flow"], node.flow);
    }
    if (tls == "reality") {
      EXPECT_EQ(outbound["tls"]["reality"]["public_key"], node.public_key);
    }
  }
  // RealityBadKey is the last enumerator and numbering starts at 0, so this is the number of
  // kinds, 23. A kind added after it must take its place here.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(Kind::RealityBadKey) + 1) << "some kind never came up";
}

}  // namespace
}  // namespace brisvane::lab
