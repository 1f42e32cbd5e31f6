/*
 * Pins down how loosely typed input and error kinds turn into values and HTTP statuses. Two tests
 * walk tables of cases; the JSON one loops over bad bodies and then tries an accepted empty body
 * and a real object. The body checks also go through error_response, so they cover the status a
 * client would get.
 */
#include "http/request_fields.h"

#include <gtest/gtest.h>

#include "http/error_status.h"

namespace qz::gateway {
namespace {

TEST(CountParam, AsTypedValuesBecomeClampedCounts) {
  struct Case {
    std::optional<std::string> value;
    std::optional<long long> expected;
  } cases[] = {
      {std::nullopt, 100},
      {"", 100},
      {"  ", 100},
      {"25", 25},
      {"0", 1},
      {"-7", 1},
      {"99999", 5000},
      {"1e9", 5000},
      {"12.9", 12},
      {" 40 ", 40},
      {"abc", std::nullopt},
      {"10abc", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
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
    // A fatal assertion, since the next lines read the error, which exists only on failure.
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().kind, ErrorKind::invalid) << body;
    EXPECT_EQ(error_response(result.error()).status, http::status::bad_request) << body;
  }
  // The loop left "null" in the body, so it is emptied again before the allow_empty case.
  request.body = "";
  auto empty = json_body(request, /*allow_empty=*/true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::object());
  request.body = R"({"a": 1})";
  EXPECT_EQ(json_body(request).value()["a"], 1);
}

TEST(ErrorStatus, EachKindHasOneStatus) {
  struct Case {
    ErrorKind kind;
    http::status status;
  } cases[] = {
      {ErrorKind::invalid, http::status::bad_request},
      {ErrorKind::not_found, http::status::not_found},
      {ErrorKind::conflict, http::status::conflict},
      {ErrorKind::unavailable, http::status::service_unavailable},
      {ErrorKind::upstream, http::status::bad_gateway},
      {ErrorKind::internal, http::status::internal_server_error},
  };
  for (const auto& c : cases) {
    auto response = error_response({c.kind, "what to fix"});
    EXPECT_EQ(response.status, c.status) << static_cast<int>(c.kind);
    // The whole body is compared, so an extra field would fail as well.
    EXPECT_EQ(response.body, (Json{{"success", false}, {"error", "what to fix"}}));
  }
}

}  // namespace
}  // namespace qz::gateway
