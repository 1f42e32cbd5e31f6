/*
 * Checks range membership, the parsing of entries, and the list that stands for this machine.
 * Membership goes through in_networks with text on both sides, so parsing and bit comparison are
 * tested together. The last test feeds the generated list back through the validator and the
 * membership test, which it must satisfy like a configured one.
 */
#include "base/net/local_networks.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

TEST(LocalNetworks, Membership) {
  const std::vector<std::string> nets = {"127.0.0.1/32", "10.1.0.0/16", "fd00::/8", "192.168.5.7"};
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},       {"127.0.0.2", false},  {"::ffff:127.0.0.1", true},
      {"10.1.200.3", true},      {"10.2.0.1", false},   {"fd12::1", true},
      {"fe80::1", false},        {"192.168.5.7", true}, {"192.168.5.8", false},
      {"not an address", false}, {"", false},
  };
  for (auto [peer, want] : cases) EXPECT_EQ(in_networks(peer, nets), want) << peer;
  EXPECT_EQ(local_networks_verdict("127.0.0.2", std::nullopt), std::nullopt);  // unset: the machine decides
  EXPECT_EQ(local_networks_verdict("127.0.0.2", std::vector<std::string>{"127.0.0.1/32"}), false);
  EXPECT_EQ(local_networks_verdict("127.0.0.1", std::vector<std::string>{"127.0.0.1/32"}), true);
}

TEST(LocalNetworks, Validation) {
  for (const char* good : {"127.0.0.0/8", "::1", "::1/128", "0.0.0.0/0", "[::1]"}) {
    EXPECT_TRUE(parse_network_range(good)) << good;
  }
  // Prefixes one past the width, an empty or non-numeric prefix, too few parts and host names are
  // all refused.
  for (const char* bad : {"127.0.0.0/33", "::1/129", "1.2.3", "1.2.3.4/", "1.2.3.4/x", "localhost", ""}) {
    EXPECT_FALSE(parse_network_range(bad)) << bad;
  }
  EXPECT_EQ(local_networks_problem({"127.0.0.1/32", "::1"}), "");
  EXPECT_NE(local_networks_problem({"127.0.0.1/32", "nope"}).find("nope"), std::string::npos);
}

TEST(LocalNetworks, ThisMachineAsASetting) {
  // Written as the setting would be: the list decides for each peer as the
  // unset setting does.
  const auto nets = this_machine_networks({"127.0.0.1", "::1", "192.168.1.20", "fe80::2", "192.168.1.20"});
  // Both loopback inputs are dropped, as the two leading entries cover them, and the repeated
  // address appears once.
  EXPECT_EQ(nets, (std::vector<std::string>{"127.0.0.0/8", "::1", "192.168.1.20", "fe80::2"}));
  EXPECT_EQ(local_networks_problem(nets), "");
  for (auto [peer, want] : std::initializer_list<std::pair<const char*, bool>>{{"127.0.0.53", true},
                                                                               {"::ffff:127.0.0.1", true},
                                                                               {"192.168.1.20", true},
                                                                               {"192.168.1.21", false}}) {
    EXPECT_EQ(in_networks(peer, nets), want) << peer;
  }
}

}  // namespace
}  // namespace qz::gateway
