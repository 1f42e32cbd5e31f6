#include "chat/target_choice.h"

#include <gtest/gtest.h>

#include "chat/model_registry.h"
#include "store/provider_store.h"
#include "store/routing_rules_store.h"
#include "test_temp_dir.h"

namespace qz::gateway {
namespace {

class RouteTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(providers.load(&error)) << error;
    ASSERT_TRUE(rules.load(&error)) << error;
    // ollama (enabled) lists two models; openai is enabled and lists one;
    // ollama_cloud is disabled although it lists a model.
    ASSERT_EQ(providers.update("openai", Json{{"enabled", true}}).status, http::status::ok);
    registry.set_models("ollama", {{"llama3", {}, ""}, {"qwen2", {}, ""}});
    registry.set_models("openai", {{"gpt-4o", {}, ""}});
    registry.set_models("ollama_cloud", {{"cloud-only", {}, ""}});
  }

  void add(const std::string& name, const std::string& type, const std::string& provider,
           const std::string& model, double priority = 100, const std::string& keyword = "",
           double max_length = 1000000, bool enabled = true) {
    RoutingRule rule;
    rule.name = name;
    rule.match_type = type;
    rule.provider = provider;
    rule.model = model;
    rule.priority = priority;
    rule.keyword = keyword;
    rule.max_length = max_length;
    rule.enabled = enabled;
    rules.upsert(rule);
  }

  std::vector<RouteTarget> targets(const std::string& message) {
    return route_targets(message, rules, providers, registry);
  }

  TempDir dir;
  ProviderStore providers{dir / "providers.json"};
  RoutingRules rules{dir / "routing.json"};
  ModelRegistry registry;
};

TEST_F(RouteTargetsTest, FirstMatchingRuleInEvaluationOrder) {
  add("code", "keyword", "openai", "gpt-4o", 10, "Python");
  add("short", "length", "ollama", "qwen2", 20, "", 5);
  add("empty keyword", "keyword", "ollama", "qwen2", 1, "");
  add("off", "fallback", "ollama", "qwen2", 0, "", 1000000, /*enabled=*/false);
  add("rest", "fallback", "auto", "llama3", 30);
  add("tie later", "fallback", "openai", "gpt-4o", 30);

  struct Case {
    std::string message;
    std::string rule, provider, model;
  } cases[] = {
      {"write PYTHON code please", "code", "openai", "gpt-4o"},  // case-insensitive
      {"pythonic", "code", "openai", "gpt-4o"},                  // substring
      {"hi", "short", "ollama", "qwen2"},
      {"h\u00e4\u00e4\u00e4\u00e4", "short", "ollama", "qwen2"},  // 5 characters, 9 bytes
      {"hello world", "rest", "ollama", "llama3"},                // auto: who lists llama3
      {"", "short", "ollama", "qwen2"},                           // empty keyword never matched
  };
  for (const auto& c : cases) {
    auto list = targets(c.message);
    ASSERT_FALSE(list.empty()) << c.message;
    EXPECT_EQ(list.front().rule, c.rule) << c.message;
    EXPECT_EQ(list.front().provider, c.provider) << c.message;
    EXPECT_EQ(list.front().model, c.model) << c.message;
    EXPECT_FALSE(list.front().reason.empty());
  }
  // Every later match follows, then the default unless already there.
  auto all = targets("python");
  std::vector<std::string> order;
  for (const auto& t : all) order.push_back(t.rule);
  EXPECT_EQ(order, (std::vector<std::string>{"code", "rest", "tie later"}));
}

TEST_F(RouteTargetsTest, KeywordsFoldCaseBeyondAscii) {
  add("umlaut", "keyword", "ollama", "qwen2", 1, "\u00c4RGER");
  auto list = targets("so ein \u00e4rger");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().rule, "umlaut");
}

TEST_F(RouteTargetsTest, UnresolvableRulesAreSkipped) {
  add("to disabled", "fallback", "ollama_cloud", "cloud-only", 1);
  add("auto unknown model", "fallback", "auto", "nobody-lists-this", 2);
  add("auto on disabled", "fallback", "auto", "cloud-only", 3);
  auto list = targets("anything");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().rule, "");
  EXPECT_EQ(list.front().provider, "ollama");
  EXPECT_EQ(list.front().model, "llama3");
}

TEST_F(RouteTargetsTest, DefaultIsTheFirstEnabledProviderListingModels) {
  auto d = default_target(providers, registry);
  EXPECT_EQ(d.provider, "ollama");
  EXPECT_EQ(d.model, "llama3");
  EXPECT_EQ(d.rule, "");

  registry.clear_models("ollama");
  d = default_target(providers, registry);
  EXPECT_EQ(d.provider, "openai");
  EXPECT_EQ(d.model, "gpt-4o");

  registry.clear_models("openai");
  EXPECT_EQ(default_target(providers, registry).provider, "");
  EXPECT_TRUE(targets("anything").empty());
}

TEST_F(RouteTargetsTest, TheDefaultIsNotRepeated) {
  add("same as default", "fallback", "ollama", "llama3", 1);
  auto list = targets("x");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().rule, "same as default");
}

}  // namespace
}  // namespace qz::gateway
