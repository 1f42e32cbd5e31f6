/*
 * Pins the error type for a set of statuses, and the exact text of the body and of the stream
 * event.
 */
#include "surfaces/anthropic/anthropic_errors.h"

#include <gtest/gtest.h>

namespace qz::gateway::anthropic {
namespace {

TEST(AnthropicErrors, TypeFollowsStatus) {
  // 422, 500 and 502 have no case of their own in the switch, so these rows cover the fallback by
  // range.
  const std::vector<std::pair<int, const char*>> rows = {
      {400, "invalid_request_error"},
      {401, "authentication_error"},
      {403, "permission_error"},
      {404, "not_found_error"},
      {413, "request_too_large"},
      {422, "invalid_request_error"},
      {429, "rate_limit_error"},
      {500, "api_error"},
      {502, "api_error"},
      {503, "overloaded_error"},
      {529, "overloaded_error"},
      {504, "timeout_error"},
  };
  for (const auto& [status, type] : rows) EXPECT_EQ(error_type_of_status(status), type) << status;
}

TEST(AnthropicErrors, BodyAndEvent) {
  // Comparing dumped text and not parsed values also pins the order of the keys and the compact
  // form.
  EXPECT_EQ(error_body(404, "no model").dump(),
            R"({"type":"error","error":{"type":"not_found_error","message":"no model"}})");
  EXPECT_EQ(error_event(529, "busy"),
            "event: error\ndata: "
            "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"busy\"}}\n\n");
}

}  // namespace
}  // namespace qz::gateway::anthropic
