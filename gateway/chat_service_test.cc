#include "chat_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "model_registry.h"
#include "provider_endpoint.h"
#include "provider_store.h"
#include "routing_rules.h"

namespace qz::gateway {
namespace {

namespace fs = std::filesystem;

// Providers: ollama (enabled, two models), openai (enabled, one model),
// ollama_cloud (disabled). One keyword rule "code" -> openai/gpt-4o.
class ChooseTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "chat-targets-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    providers_ = std::make_unique<ProviderStore>(dir_ / "providers.json");
    rules_ = std::make_unique<RoutingRules>(dir_ / "routing.json");
    std::string error;
    ASSERT_TRUE(providers_->load(&error)) << error;
    ASSERT_TRUE(rules_->load(&error)) << error;
    ASSERT_EQ(providers_->update("openai", Json{{"enabled", true}}).status, http::status::ok);
    registry_.set_models("ollama", {{"llama3", 1, ""}, {"qwen2", 2, ""}});
    registry_.set_models("openai", {{"gpt-4o", std::nullopt, ""}});
    RoutingRule code;
    code.name = "code";
    code.match_type = "keyword";
    code.keyword = "code";
    code.provider = "openai";
    code.model = "gpt-4o";
    rules_->upsert(code);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::unique_ptr<ProviderStore> providers_;
  std::unique_ptr<RoutingRules> rules_;
  ModelRegistry registry_;
};

TEST_F(ChooseTargetsTest, Table) {
  struct Case {
    const char* provider;
    const char* model;
    const char* message;
    http::status status;
    std::vector<std::string> targets;  // "provider/model@rule"
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"auto", "auto", "hello", http::status::ok, {"ollama/llama3@"}, ""},
      {"auto", "auto", "write CODE please", http::status::ok, {"openai/gpt-4o@code", "ollama/llama3@"}, ""},
      {"", "", "hello", http::status::ok, {"ollama/llama3@"}, ""},
      {"ollama", "auto", "hello", http::status::ok, {"ollama/llama3@"}, ""},
      // A named provider stays with that provider; a named pair is pinned.
      {"ollama", "auto", "code", http::status::ok, {"ollama/llama3@"}, ""},
      {"openai", "gpt-4o", "hello", http::status::ok, {"openai/gpt-4o@"}, ""},
      {"openai", "gpt-4o", "code", http::status::ok, {"openai/gpt-4o@"}, ""},
      // A named model falls back only to the same model elsewhere.
      {"auto", "qwen2", "hello", http::status::ok, {"ollama/qwen2@"}, ""},
      {"auto", "gpt-4o", "code", http::status::ok, {"openai/gpt-4o@"}, ""},
      {"nope", "auto", "hello", http::status::bad_request, {}, "Unknown provider \"nope\""},
      {"ollama_cloud", "auto", "hello", http::status::bad_request, {}, "is disabled"},
      {"auto", "missing", "hello", http::status::not_found, {}, "No enabled provider lists model \"missing\""},
      {"ollama", "gpt-4o", "hello", http::status::not_found, {}, "is not listed by provider \"ollama\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " / " + c.model + " / " + c.message);
    auto choice = choose_targets(c.provider, c.model, c.message, *providers_, *rules_, registry_);
    std::vector<std::string> got;
    for (const auto& t : choice.targets) got.push_back(t.provider + "/" + t.model + "@" + t.rule);
    EXPECT_EQ(got, c.targets);
    EXPECT_EQ(choice.status, c.status);
    EXPECT_NE(choice.error.find(c.error_part), std::string::npos) << choice.error;
  }
}

TEST_F(ChooseTargetsTest, ANamedModelFallsBackToAnotherProviderListingIt) {
  registry_.set_models("ollama", {{"llama3", 1, ""}, {"gpt-4o", 2, ""}});
  std::vector<std::string> got;
  for (const auto& t : choose_targets("auto", "gpt-4o", "code", *providers_, *rules_, registry_).targets) {
    got.push_back(t.provider + "/" + t.model);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ollama/gpt-4o", "openai/gpt-4o"}));
}

TEST(PinnedFallbacksTest, Table) {
  const std::vector<RouteTarget> routed = {{"a", "m1", "r1", ""}, {"b", "m2", "r2", ""}, {"a", "m3", "", ""}};
  struct Case {
    const char* provider;
    const char* model;
    std::vector<std::string> listing;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"auto", "auto", {}, {"a/m1", "b/m2", "a/m3"}},
      {"a", "m1", {"b"}, {}},
      {"a", "auto", {}, {"a/m1", "a/m3"}},
      {"b", "auto", {}, {"b/m2"}},
      {"auto", "m9", {"b", "c"}, {"b/m9", "c/m9"}},
      {"auto", "m9", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.model);
    std::vector<std::string> got;
    for (const auto& t : pinned_fallbacks(c.provider, c.model, routed, c.listing)) got.push_back(t.provider + "/" + t.model);
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(ChooseTargetsTest, NothingReachable) {
  registry_.clear_models("ollama");
  registry_.clear_models("openai");
  // The rule still names openai/gpt-4o; without it nothing is left.
  auto routed = choose_targets("auto", "auto", "code", *providers_, *rules_, registry_);
  ASSERT_EQ(routed.targets.size(), 1u);
  EXPECT_EQ(routed.targets[0].provider, "openai");

  auto none = choose_targets("auto", "auto", "hello", *providers_, *rules_, registry_);
  EXPECT_TRUE(none.targets.empty());
  EXPECT_EQ(none.status, http::status::service_unavailable);

  // An explicit provider without a model list cannot pick "its first".
  auto first = choose_targets("ollama", "auto", "hello", *providers_, *rules_, registry_);
  EXPECT_TRUE(first.targets.empty());
  EXPECT_EQ(first.status, http::status::service_unavailable);

  // An explicit model goes through: the upstream says whether it exists.
  auto exact = choose_targets("ollama", "llama3", "hello", *providers_, *rules_, registry_);
  ASSERT_FALSE(exact.targets.empty());
  EXPECT_EQ(exact.targets[0].model, "llama3");
}

TEST_F(ChooseTargetsTest, AtMostThreeTargets) {
  for (const char* name : {"a", "b", "c", "d"}) {
    RoutingRule r;
    r.name = name;
    r.match_type = "fallback";
    r.provider = "ollama";
    r.model = std::string("m-") + name;
    rules_->upsert(r);
  }
  auto choice = choose_targets("auto", "auto", "code", *providers_, *rules_, registry_);
  EXPECT_EQ(choice.targets.size(), kMaxChatAttempts);
}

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
    EXPECT_EQ(may_fall_back(f), c.expected) << to_string(c.kind) << " " << c.status << " " << c.after_first_byte;
  }
}

TEST(FallbackTest, StatusOfTheFailureThatEndsAChat) {
  struct Case {
    UpstreamFailureKind kind;
    int http_status;
    http::status expect;
  };
  const std::vector<Case> cases = {
      {UpstreamFailureKind::http_status, 400, http::status::bad_request},
      {UpstreamFailureKind::http_status, 401, http::status::unauthorized},
      {UpstreamFailureKind::http_status, 403, http::status::forbidden},
      {UpstreamFailureKind::http_status, 404, http::status::not_found},
      {UpstreamFailureKind::http_status, 409, http::status::conflict},
      {UpstreamFailureKind::http_status, 422, http::status::unprocessable_entity},
      {UpstreamFailureKind::http_status, 429, http::status::too_many_requests},
      {UpstreamFailureKind::http_status, 418, http::status::bad_gateway},
      {UpstreamFailureKind::http_status, 500, http::status::bad_gateway},
      {UpstreamFailureKind::http_status, 503, http::status::bad_gateway},
      {UpstreamFailureKind::timed_out, 0, http::status::gateway_timeout},
      {UpstreamFailureKind::refused, 0, http::status::bad_gateway},
      {UpstreamFailureKind::broken, 0, http::status::bad_gateway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.http_status);
    UpstreamFailure f;
    f.kind = c.kind;
    f.http_status = c.http_status;
    EXPECT_EQ(failure_status(f), c.expect);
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
  EXPECT_EQ(without_key("k1234567 and k1234567", "k1234567"), mask_key("k1234567") + " and " + mask_key("k1234567"));
  EXPECT_EQ(without_key("no key here", ""), "no key here");
}

}  // namespace
}  // namespace qz::gateway
