/*
 * Tests the helpers that the management handlers share: count_param, json_body and local_only.
 * Each test runs a table of inputs through one helper and prints the input when a case fails. No
 * server is started; requests are built by hand.
 */
#include "api/request_fields.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

// With the range 1 to 5000, "12.9" is floored to 12, "-7" rises to 1 and "1e9" falls to 5000.
// "10abc" is refused as a whole, not read as 10.
TEST(CountParam, AsTypedValuesBecomeClampedCounts) {
  struct Case {
    std::optional<std::string> value;
    std::optional<long long> expected;
  } cases[] = {
      {std::nullopt, 100}, {"", 100},      {"  ", 100},     {"25", 25},
      {"0", 1},            {"-7", 1},      {"99999", 5000}, {"1e9", 5000},
      {"12.9", 12},        {" 40 ", 40},   {"abc", std::nullopt},
      {"10abc", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_param(c.value, 100, 1, 5000), c.expected) << c.value.value_or("(absent)");
  }
}

TEST(JsonBody, RefusesWhatIsNotAnObject) {
  Request request;
  for (const char* body : {"", "{", "[]", "\"text\"", "null"}) {
    request.body = body;
    auto result = json_body(request);
    // ASSERT, not EXPECT: std::get on the next line would throw if the variant held a Json.
    ASSERT_TRUE(std::holds_alternative<Response>(result)) << body;
    EXPECT_EQ(std::get<Response>(result).status, http::status::bad_request);
  }
  request.body = "";
  EXPECT_TRUE(std::holds_alternative<Json>(json_body(request, /*allow_empty=*/true)));
  request.body = R"({"a": 1})";
  EXPECT_EQ(std::get<Json>(json_body(request))["a"], 1);
}

}  // namespace
}  // namespace qz::gateway

namespace qz::gateway {
namespace {

TEST(LocalOnly, AcceptsPeersOnThisMachineOnly) {
  auto own_addresses = [] { return std::vector<std::string>{"192.168.1.20", "fe80::2%eth0"}; };
  auto handler = local_only([](const Request&) { return Response::json({{"success", true}}); }, own_addresses);
  struct Case {
    std::string peer;
    http::status status;
  } cases[] = {
      {"127.0.0.1", http::status::ok},       {"127.0.0.53", http::status::ok},
      {"::1", http::status::ok},             {"::ffff:127.0.0.1", http::status::ok},
      {"192.168.1.20", http::status::ok},    {"fe80::2", http::status::ok},
      {"192.168.1.21", http::status::forbidden}, {"10.0.0.1", http::status::forbidden},
      {"fe80::1", http::status::forbidden},  {"", http::status::forbidden},
  };
  for (const auto& c : cases) {
    Request request;
    request.remote_address = c.peer;
    EXPECT_EQ(handler(request).status, c.status) << c.peer;
  }
}

}  // namespace
}  // namespace qz::gateway
