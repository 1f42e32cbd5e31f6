#include "chat/health_monitor.h"

#include <gtest/gtest.h>

#include "providers/provider.h"

namespace qz::gateway {
namespace {

TEST(JudgeProbeTest, Table) {
  UpstreamFailure refused;
  refused.kind = UpstreamFailureKind::refused;
  refused.message = "connection refused";
  UpstreamFailure timed_out;
  timed_out.kind = UpstreamFailureKind::timed_out;
  timed_out.message = "no answer within the time limit";

  struct Case {
    const char* name;
    std::string_view kind;
    std::optional<UpstreamFailure> failure;
    UpstreamResponse response;
    std::string status;
    std::string error_part;  // "": no error at all
    int models;              // -1: cleared
  };
  const std::vector<Case> cases = {
      {"ollama list",
       "ollama",
       std::nullopt,
       {200, R"({"models":[{"name":"a","size":5},{"name":"b"},{"name":"c"}]})"},
       "online",
       "",
       3},
      {"openai list",
       "openai",
       std::nullopt,
       {200, R"({"object":"list","data":[{"id":"gpt"}]})"},
       "online",
       "",
       1},
      {"empty list", "openai", std::nullopt, {200, R"({"data":[]})"}, "online", "", 0},
      {"refused", "ollama", refused, {}, "offline", "connection refused", -1},
      {"timed out", "openai", timed_out, {}, "offline", "time limit", -1},
      {"401",
       "openai",
       std::nullopt,
       {401, R"({"error":{"message":"invalid api key"}})"},
       "error_http_401",
       "HTTP 401: invalid api key",
       -1},
      {"500 plain", "ollama", std::nullopt, {500, ""}, "error_http_500", "HTTP 500", -1},
      {"not the protocol",
       "ollama",
       std::nullopt,
       {200, "<html>hi</html>"},
       "offline",
       "check the base_url",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = judge_probe(*provider_for(c.kind), c.failure, c.response);
    EXPECT_EQ(out.status, c.status);
    if (c.error_part.empty()) {
      EXPECT_EQ(out.error, "") << "an answering provider has no error";
    } else {
      EXPECT_NE(out.error.find(c.error_part), std::string::npos) << out.error;
    }
    if (c.models < 0) {
      EXPECT_FALSE(out.models.has_value());
    } else {
      ASSERT_TRUE(out.models.has_value());
      EXPECT_EQ(static_cast<int>(out.models->size()), c.models);
    }
  }
}

}  // namespace
}  // namespace qz::gateway
