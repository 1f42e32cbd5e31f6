#include "http/admission.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.add(http::verb::get, "/open", [](const Request&) { return Response::json({{"success", true}}); });
    router.add(
        http::verb::post, "/local",
        [](const Request&) {
          return Response::json({{"success", true}});
        },
        RouteAccess{.management = true});
    router.add(http::verb::get, "/local", [](const Request&) { return Response::json({{"success", true}}); });
  }

  static std::vector<std::string> own_addresses() { return {"192.168.1.20", "fe80::2%eth0"}; }

  Admission admit(http::verb method, const std::string& path, const std::string& peer, RequestHead head = {},
                  const AdmissionChain* with = nullptr) {
    Request request;
    request.method = method;
    request.method_name = std::string(http::to_string(method));
    request.path = path;
    request.remote_address = peer;
    // Parsed as the session parses the socket's peer; none for "".
    boost::system::error_code ec;
    if (auto ip = boost::asio::ip::make_address(peer, ec); !ec) request.remote_ip = ip;
    if (!head.host) head.host = "localhost:8000";
    return (with ? *with : chain).admit(request, head);
  }

  Router router;
  HostAllowlist hosts{"127.0.0.1", own_addresses};
  AdmissionChain chain{router, hosts, AdmissionRules::machine_peers_only(), own_addresses};
};

TEST_F(AdmissionTest, LocalOnlyRoutesAcceptPeersOnThisMachineOnly) {
  // A link-local peer comes with its zone, which is no part of the address.
  struct Case {
    std::string peer;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", true},    {"127.0.0.53", true}, {"::1", true},           {"::ffff:127.0.0.1", true},
      {"192.168.1.20", true}, {"fe80::2", true},    {"192.168.1.21", false}, {"10.0.0.1", false},
      {"fe80::1", false},     {"", false},          {"fe80::2%5", true},
  };
  for (const auto& c : cases) {
    auto local = admit(http::verb::post, "/local", c.peer);
    EXPECT_EQ(!local.answer, c.admitted) << c.peer;
    if (local.answer) {
      EXPECT_EQ(local.answer->status, http::status::forbidden) << c.peer;
      EXPECT_NE(local.answer->body["error"].get<std::string>().find("only from the machine"),
                std::string::npos);
    }
    // The same path under another method carries no such demand.
    EXPECT_FALSE(admit(http::verb::get, "/local", c.peer).answer) << c.peer;
  }
}

TEST_F(AdmissionTest, TheServicesPeerRuleDecidesWhenItAnswers) {
  struct Case {
    std::optional<bool> rule;  // nullopt: the machine's own addresses decide
    std::string peer;
    bool admitted;
  } cases[] = {
      {std::nullopt, "127.0.0.1", true}, {std::nullopt, "192.168.1.20", true},
      {std::nullopt, "10.0.0.1", false}, {true, "10.0.0.1", true},
      {false, "127.0.0.1", false},       {false, "192.168.1.20", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    AdmissionChain ruled(router, hosts,
                         AdmissionRules(
                             [&](const std::string& peer) {
                               asked.push_back(peer);
                               return c.rule;
                             },
                             nullptr, nullptr),
                         own_addresses);
    EXPECT_EQ(!admit(http::verb::post, "/local", c.peer, {}, &ruled).answer, c.admitted) << c.peer;
    EXPECT_EQ(asked, std::vector<std::string>{c.peer}) << "the rule sees the peer as text";
  }
}

TEST_F(AdmissionTest, ChecksRunInOrderAndTheFirstRefusalAnswers) {
  RequestHead foreign_host;
  foreign_host.host = "evil.example";
  RequestHead foreign_origin;
  foreign_origin.has_origin = true;
  foreign_origin.origin = "http://evil.example";
  RequestHead no_host;
  no_host.host = "";
  struct Case {
    const char* name;
    http::verb method;
    std::string path;
    std::string peer;
    RequestHead head;
    std::optional<http::status> refused;  // nullopt: the route runs
  } cases[] = {
      {"admitted", http::verb::get, "/open", "10.0.0.1", {}, std::nullopt},
      {"host before everything", http::verb::post, "/local", "10.0.0.1", foreign_host,
       http::status::misdirected_request},
      {"origin before the route", http::verb::get, "/nowhere", "127.0.0.1", foreign_origin,
       http::status::forbidden},
      {"an empty Host is no name of ours", http::verb::get, "/open", "127.0.0.1", no_host,
       http::status::misdirected_request},
      {"preflight answered here", http::verb::options, "/nowhere", "10.0.0.1", {}, http::status::no_content},
      {"unknown path", http::verb::get, "/nowhere", "127.0.0.1", {}, http::status::not_found},
      {"wrong method", http::verb::delete_, "/local", "127.0.0.1", {}, http::status::method_not_allowed},
      {"path before access", http::verb::get, "/nowhere", "10.0.0.1", {}, http::status::not_found},
      {"local-only last", http::verb::post, "/local", "10.0.0.1", {}, http::status::forbidden},
  };
  for (const auto& c : cases) {
    auto admission = admit(c.method, c.path, c.peer, c.head);
    if (!c.refused) {
      EXPECT_FALSE(admission.answer) << c.name;
      EXPECT_EQ(admission.match.kind, Router::Match::Kind::found) << c.name;
      continue;
    }
    ASSERT_TRUE(admission.answer) << c.name;
    EXPECT_EQ(admission.answer->status, *c.refused) << c.name;
  }
  auto wrong_method = admit(http::verb::delete_, "/local", "127.0.0.1");
  ASSERT_TRUE(wrong_method.answer);
  EXPECT_EQ(wrong_method.answer->headers,
            (std::vector<std::pair<std::string, std::string>>{{"Allow", "GET, POST"}}));
}

}  // namespace
}  // namespace qz::gateway
