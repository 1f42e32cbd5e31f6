#include "base/net/request_guard.h"

#include <gtest/gtest.h>

#include "common/page_origin.h"

namespace qz::gateway {
namespace {

std::vector<std::string> fake_interfaces() { return {"127.0.0.1", "192.168.1.20", "fe80::1%eth0", "::1"}; }

TEST(HostAllowlist, AllowsOnlyOurOwnNames) {
  struct Case {
    std::string configured;
    std::string header;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "localhost:8000", true},
      {"127.0.0.1", "LOCALHOST", true},
      {"127.0.0.1", "localhost.:8000", true},
      {"127.0.0.1", "127.0.0.1:8000", true},
      {"127.0.0.1", "127.1.2.3", true},  // all of 127/8 is loopback
      {"127.0.0.1", "[::1]:8000", true},
      {"0.0.0.0", "0.0.0.0:8000", true},  // the panel after saving host 0.0.0.0
      {"127.0.0.1", "[::]:8000", true},
      {"127.0.0.1", "evil.example:8000", false},
      {"127.0.0.1", "localhost.evil.example", false},
      {"127.0.0.1", "192.168.1.20:8000", false},  // not bound to the LAN
      {"127.0.0.1", "", false},
      {"127.0.0.1", "::1", false},  // IPv6 without brackets is malformed
      {"my-box.lan", "my-box.lan:8000", true},
      {"my-box.lan", "MY-BOX.LAN", true},
      {"192.168.1.20", "192.168.1.20:8000", true},
      {"192.168.1.20", "[::ffff:192.168.1.20]:8000", true},  // the same address, v4-mapped
      {"::ffff:192.168.1.20", "192.168.1.20", true},
      {"192.168.1.20", "192.168.1.21:8000", false},
      {"127.0.0.1", "[::ffff:127.0.0.1]", true},
      {"0.0.0.0", "192.168.1.20:8000", true},  // wildcard: our own addresses
      {"0.0.0.0", "[fe80::1]:8000", true},
      {"0.0.0.0", "192.168.1.21:8000", false},
      {"0.0.0.0", "attacker.example", false},
  };
  for (const auto& c : cases) {
    HostAllowlist hosts(c.configured, fake_interfaces);
    EXPECT_EQ(hosts.allows(c.header), c.allowed) << c.configured << " / " << c.header;
  }
}

TEST(HostHeaderName, MalformedHeadsNameNoHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost:8000", "localhost"},
      {"Example.LAN.", "example.lan"},
      {"[::1]:8000", "::1"},
      {"localhost:", "localhost"},  // an empty port is allowed
      {"localhost:evil.example", ""},
      {"localhost:8000:1", ""},
      {"localhost:123456", ""},
      {"[::1]evil", ""},
      {"[::1]:x", ""},
      {"[evil.example]", ""},
      {"local host", ""},
      {"user@localhost", ""},
      {"localhost/path", ""},
      {":8000", ""},
      {"", ""},
  };
  for (const auto& [header, name] : cases) EXPECT_EQ(host_header_name(header), name) << header;
}

TEST(IsThisMachine, LoopbackAndOurOwnInterfacesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},     {"127.9.9.9", true},
      {"::1", true},           {"::ffff:127.0.0.1", true},
      {"192.168.1.20", true},  {"::ffff:192.168.1.20", true},
      {"fe80::1", true},  // the zone is no part of it
      {"192.168.1.21", false}, {"fe80::2", false},
      {"not-an-ip", false},    {"", false},
  };
  for (const auto& [peer, ours] : cases) {
    // Parsed as the session parses a socket's peer; text that is no address
    // never reaches the check.
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(peer, ec);
    EXPECT_EQ(!ec && is_this_machine(address, fake_interfaces), ours) << peer;
  }
}

TEST(CorsPolicy, ThePageOriginAndConfiguredOriginsOnly) {
  CorsPolicy cors({"http://localhost:3000", "HTTPS://Tools.Example"});
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {std::string(kPageOrigin), true},
      {"ARVEX://LOCALHOST", true},
      {"http://localhost:3000", true},
      {"https://tools.example", true},
      {"http://localhost:3001", false},
      {"http://localhost", false},
      {"arvex://localhost.evil", false},
      {"null", false},
      {"", false},
      {"http://localhost:3000/path", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cors.allows(c.origin), c.allowed) << c.origin;
}

}  // namespace
}  // namespace qz::gateway
