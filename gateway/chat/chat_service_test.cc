#include "chat/chat_service.h"

#include <gtest/gtest.h>

#include "chat/provider_endpoint.h"
#include "state/files/provider_store.h"

namespace qz::gateway {
namespace {

TEST(FallbackTest, OnlyBeforeTheFirstByteAndOnlyForTransientFailures) {
  struct Case {
    UpstreamFailureKind kind;
    int status;
    bool after_first_byte;
    bool expected;
  };
  const std::vector<Case> cases = {
      {UpstreamFailureKind::refused, 0, false, true},
      {UpstreamFailureKind::timed_out, 0, false, true},
      {UpstreamFailureKind::resolve_failed, 0, false, true},
      {UpstreamFailureKind::broken, 0, false, true},
      {UpstreamFailureKind::http_status, 429, false, true},
      {UpstreamFailureKind::http_status, 500, false, true},
      {UpstreamFailureKind::http_status, 503, false, true},
      {UpstreamFailureKind::http_status, 401, false, false},
      {UpstreamFailureKind::http_status, 404, false, false},
      {UpstreamFailureKind::tls_failed, 0, false, false},
      {UpstreamFailureKind::cancelled, 0, false, false},
      {UpstreamFailureKind::bad_url, 0, false, false},
      {UpstreamFailureKind::broken, 0, true, false},
      {UpstreamFailureKind::timed_out, 0, true, false},
  };
  for (const auto& c : cases) {
    UpstreamFailure f;
    f.kind = c.kind;
    f.http_status = c.status;
    f.after_first_byte = c.after_first_byte;
    EXPECT_EQ(may_fall_back(f), c.expected)
        << to_string(c.kind) << " " << c.status << " " << c.after_first_byte;
  }
}

TEST(FallbackTest, DescribesFailures) {
  UpstreamFailure status;
  status.kind = UpstreamFailureKind::http_status;
  status.http_status = 401;
  status.body = R"({"error": {"message": "invalid api key"}})";
  EXPECT_EQ(describe_failure(status), "HTTP 401: invalid api key");
  status.body = "";
  EXPECT_EQ(describe_failure(status), "HTTP 401");

  UpstreamFailure refused;
  refused.kind = UpstreamFailureKind::refused;
  refused.message = "connection refused by 127.0.0.1:9";
  EXPECT_EQ(describe_failure(refused), refused.message);
}

TEST(FallbackTest, KeysEchoedByAnUpstreamAreMasked) {
  EXPECT_EQ(without_key("bad key sk-abcdefgh12345678 sent", "sk-abcdefgh12345678"),
            "bad key " + mask_key("sk-abcdefgh12345678") + " sent");
  EXPECT_EQ(without_key("k1234567 and k1234567", "k1234567"),
            mask_key("k1234567") + " and " + mask_key("k1234567"));
  EXPECT_EQ(without_key("no key here", ""), "no key here");
}

}  // namespace
}  // namespace qz::gateway
