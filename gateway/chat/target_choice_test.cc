#include "chat/target_choice.h"

#include <gtest/gtest.h>

#include "providers/provider.h"

#include "base/test_temp_dir.h"
#include "chat/model_registry.h"
#include "state/files/provider_store.h"
#include "state/files/routing_rules_store.h"

namespace qz::gateway {
namespace {

// Lists are shared and never changed: a longer one replaces the old.
void add_model(RoutingSnapshot& s, const std::string& provider, ModelInfo model) {
  std::vector<ModelInfo> models = s.models_of(provider);
  models.push_back(std::move(model));
  s.models[provider] = model_list(std::move(models));
}

// ollama (enabled) lists two models; openai is enabled and lists one;
// ollama_cloud is disabled although it lists a model.
RoutingSnapshot base_snapshot() {
  RoutingSnapshot s;
  s.providers = {
      {"ollama", "ollama", "http://localhost:11434", "", true, true},
      {"ollama_cloud", "ollama", "https://ollama.com", "", false, true},
      {"openai", "openai", "https://api.openai.com/v1", "", true, true},
  };
  s.models["ollama"] = model_list({{"llama3", {}, ""}, {"qwen2", {}, ""}});
  s.models["openai"] = model_list({{"gpt-4o", {}, ""}});
  s.models["ollama_cloud"] = model_list({{"cloud-only", {}, ""}});
  return s;
}

RoutingRule rule(const std::string& name, const std::string& type, const std::string& provider,
                 const std::string& model, double priority = 100, const std::string& keyword = "",
                 double max_length = 1000000, bool enabled = true) {
  RoutingRule r;
  r.name = name;
  r.match_type = type;
  r.provider = provider;
  r.model = model;
  r.priority = priority;
  r.keyword = keyword;
  r.max_length = max_length;
  r.enabled = enabled;
  return r;
}

// "provider/model@rule" for each target.
std::vector<std::string> shown(const std::vector<RouteTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.provider + "/" + t.model + "@" + t.rule);
  return out;
}

TEST(RouteTargets, FirstMatchingRuleInEvaluationOrder) {
  auto s = base_snapshot();
  // Evaluation order, as the store lists them.
  s.rules = {
      rule("off", "fallback", "ollama", "qwen2", 0, "", 1000000, /*enabled=*/false),
      rule("empty keyword", "keyword", "ollama", "qwen2", 1, ""),
      rule("code", "keyword", "openai", "gpt-4o", 10, "Python"),
      rule("short", "length", "ollama", "qwen2", 20, "", 5),
      rule("rest", "fallback", "auto", "llama3", 30),
      rule("tie later", "fallback", "openai", "gpt-4o", 30),
  };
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
    auto list = route_targets(c.message, s);
    ASSERT_FALSE(list.empty()) << c.message;
    EXPECT_EQ(list.front().rule, c.rule) << c.message;
    EXPECT_EQ(list.front().provider, c.provider) << c.message;
    EXPECT_EQ(list.front().model, c.model) << c.message;
    EXPECT_FALSE(list.front().reason.empty());
  }
  // Every later match follows, then the default unless already there.
  EXPECT_EQ(
      shown(route_targets("python", s)),
      (std::vector<std::string>{"openai/gpt-4o@code", "ollama/llama3@rest", "openai/gpt-4o@tie later"}));
}

TEST(RouteTargets, KeywordsFoldCaseBeyondAscii) {
  auto s = base_snapshot();
  s.rules = {rule("umlaut", "keyword", "ollama", "qwen2", 1, "\u00c4RGER")};
  auto list = route_targets("so ein \u00e4rger", s);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().rule, "umlaut");
}

TEST(RouteTargets, UnresolvableRulesAreSkipped) {
  auto s = base_snapshot();
  s.rules = {
      rule("to disabled", "fallback", "ollama_cloud", "cloud-only", 1),
      rule("auto unknown model", "fallback", "auto", "nobody-lists-this", 2),
      rule("auto on disabled", "fallback", "auto", "cloud-only", 3),
  };
  EXPECT_EQ(shown(route_targets("anything", s)), std::vector<std::string>{"ollama/llama3@"});
}

TEST(RouteTargets, DefaultIsTheFirstEnabledProviderListingModels) {
  auto s = base_snapshot();
  auto d = default_target(s);
  EXPECT_EQ(d.provider, "ollama");
  EXPECT_EQ(d.model, "llama3");
  EXPECT_EQ(d.rule, "");

  s.models.erase("ollama");
  d = default_target(s);
  EXPECT_EQ(d.provider, "openai");
  EXPECT_EQ(d.model, "gpt-4o");

  s.models.erase("openai");
  EXPECT_EQ(default_target(s).provider, "");
  EXPECT_TRUE(route_targets("anything", s).empty());
}

TEST(RouteTargets, TheDefaultIsNotRepeated) {
  auto s = base_snapshot();
  s.rules = {rule("same as default", "fallback", "ollama", "llama3", 1)};
  EXPECT_EQ(shown(route_targets("x", s)), std::vector<std::string>{"ollama/llama3@same as default"});
}

// One keyword rule "code" -> openai/gpt-4o on top of the base snapshot.
TEST(ChooseTargets, Table) {
  auto with_rule = base_snapshot();
  with_rule.rules = {rule("code", "keyword", "openai", "gpt-4o", 100, "code")};
  auto nothing_listed = with_rule;
  nothing_listed.models.clear();
  auto gpt_twice = with_rule;
  add_model(gpt_twice, "ollama", {"gpt-4o", {}, ""});
  auto many_rules = with_rule;
  for (const char* name : {"a", "b", "c", "d"}) {
    many_rules.rules.push_back(rule(name, "fallback", "ollama", std::string("m-") + name));
  }

  struct Case {
    const char* name;
    const RoutingSnapshot& snapshot;
    ChatAsk ask;
    std::vector<std::string> targets;  // when chosen
    std::optional<ErrorKind> refused;  // when refused
    const char* error_part;            // the refusal says this
  };
  const std::vector<Case> cases = {
      {"auto: the default", with_rule, {"auto", "auto", "hello"}, {"ollama/llama3@"}, {}, nullptr},
      {"auto: the rule, then the default",
       with_rule,
       {"auto", "auto", "write CODE please"},
       {"openai/gpt-4o@code", "ollama/llama3@"},
       {},
       nullptr},
      {"empty means auto", with_rule, {"", "", "hello"}, {"ollama/llama3@"}, {}, nullptr},
      {"provider's first model", with_rule, {"ollama", "auto", "hello"}, {"ollama/llama3@"}, {}, nullptr},
      // A named provider stays with that provider; a named pair is pinned.
      {"named provider keeps to itself",
       with_rule,
       {"ollama", "auto", "code"},
       {"ollama/llama3@"},
       {},
       nullptr},
      {"both named: pinned", with_rule, {"openai", "gpt-4o", "hello"}, {"openai/gpt-4o@"}, {}, nullptr},
      {"both named: no rule follows",
       with_rule,
       {"openai", "gpt-4o", "code"},
       {"openai/gpt-4o@"},
       {},
       nullptr},
      // A named model falls back only to the same model elsewhere.
      {"model named: who lists it", with_rule, {"auto", "qwen2", "hello"}, {"ollama/qwen2@"}, {}, nullptr},
      {"model named: no rule follows",
       with_rule,
       {"auto", "gpt-4o", "code"},
       {"openai/gpt-4o@"},
       {},
       nullptr},
      {"model named: the same model elsewhere",
       gpt_twice,
       {"auto", "gpt-4o", "code"},
       {"ollama/gpt-4o@", "openai/gpt-4o@"},
       {},
       nullptr},
      {"at most three",
       many_rules,
       {"auto", "auto", "code"},
       {"openai/gpt-4o@code", "ollama/m-a@a", "ollama/m-b@b"},
       {},
       nullptr},
      {"unknown provider",
       with_rule,
       {"nope", "auto", "hello"},
       {},
       ErrorKind::invalid,
       "Unknown provider \"nope\": use \"auto\" or one of ollama, ollama_cloud, openai."},
      {"disabled provider",
       with_rule,
       {"ollama_cloud", "auto", "hello"},
       {},
       ErrorKind::invalid,
       "is disabled"},
      {"unlisted model",
       with_rule,
       {"auto", "missing", "hello"},
       {},
       ErrorKind::not_found,
       "No enabled provider lists model \"missing\""},
      {"model of another provider",
       with_rule,
       {"ollama", "gpt-4o", "hello"},
       {},
       ErrorKind::not_found,
       "is not listed by provider \"ollama\""},
      // Without model lists only the rule, which names its target, is left.
      {"rule without lists", nothing_listed, {"auto", "auto", "code"}, {"openai/gpt-4o@code"}, {}, nullptr},
      {"nothing reachable",
       nothing_listed,
       {"auto", "auto", "hello"},
       {},
       ErrorKind::unavailable,
       "No provider can take the chat"},
      {"no list to pick the first of",
       nothing_listed,
       {"ollama", "auto", "hello"},
       {},
       ErrorKind::unavailable,
       "lists no models yet"},
      // An explicit model goes through: the upstream says whether it exists.
      {"no list to check against",
       nothing_listed,
       {"ollama", "llama3", "hello"},
       {"ollama/llama3@"},
       {},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = choose_targets(c.ask, c.snapshot);
    if (c.refused) {
      ASSERT_FALSE(choice);
      EXPECT_EQ(choice.error().kind, *c.refused);
      EXPECT_NE(choice.error().message.find(c.error_part), std::string::npos) << choice.error().message;
    } else {
      ASSERT_TRUE(choice) << choice.error().message;
      EXPECT_EQ(shown(*choice), c.targets);
      for (const auto& t : *choice) EXPECT_FALSE(t.reason.empty()) << t.provider << "/" << t.model;
    }
  }
}

TEST(PinnedFallbacks, Table) {
  const std::vector<RouteTarget> routed = {{"a", "m1", "r1", ""}, {"b", "m2", "r2", ""}, {"a", "m3", "", ""}};
  struct Case {
    ChatAsk ask;
    std::vector<std::string> listing;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {{"auto", "auto", ""}, {}, {"a/m1@r1", "b/m2@r2", "a/m3@"}},
      {{"a", "m1", ""}, {"b"}, {}},
      {{"a", "auto", ""}, {}, {"a/m1@r1", "a/m3@"}},
      {{"b", "auto", ""}, {}, {"b/m2@r2"}},
      {{"auto", "m9", ""}, {"b", "c"}, {"b/m9@", "c/m9@"}},
      {{"", "m9", ""}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask.provider + "/" + c.ask.model);
    EXPECT_EQ(shown(pinned_fallbacks(c.ask, routed, c.listing)), c.expect);
  }
}

// The provider and rule stores as a fresh install has them, and no models.
class TakeSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(providers.load());
    ASSERT_TRUE(rules.load());
  }

  TempDir dir;
  ProviderStore providers{dir / "providers.json", provider_types()};
  RoutingRulesStore rules{dir / "routing.json"};
  ModelRegistry registry;
};

TEST_F(TakeSnapshot, CopiesTheStoresAtOneMoment) {
  ASSERT_TRUE(rules.upsert(rule("b", "fallback", "auto", "m", 20)));
  ASSERT_TRUE(rules.upsert(rule("a", "fallback", "auto", "m", 10)));
  registry.set_models("ollama", {{"llama3", {}, ""}});

  auto s = take_snapshot(providers, rules, registry);
  registry.clear_models("ollama");
  ASSERT_TRUE(rules.clear());

  ASSERT_EQ(s.providers.size(), 3u);
  EXPECT_EQ(s.providers.front().name, "ollama");
  ASSERT_EQ(s.rules.size(), 2u);
  EXPECT_EQ(s.rules.front().name, "a") << "rules in evaluation order";
  ASSERT_EQ(s.models_of("ollama").size(), 1u);
  EXPECT_TRUE(s.models_of("openai").empty());
  EXPECT_EQ(s.enabled_providers(), std::vector<std::string>{"ollama"});
}

TEST_F(TakeSnapshot, TheSharedSnapshotFollowsEveryChangeAndOnlyThen) {
  auto first = current_snapshot(providers, rules, registry);
  EXPECT_EQ(current_snapshot(providers, rules, registry), first) << "nothing changed: the same snapshot";
  EXPECT_TRUE(first->models_of("ollama").empty());

  registry.set_models("ollama", {{"llama3", {}, ""}});
  auto with_models = current_snapshot(providers, rules, registry);
  ASSERT_EQ(with_models->models_of("ollama").size(), 1u);

  ASSERT_TRUE(rules.upsert(rule("a", "fallback", "auto", "m", 10)));
  auto with_rule = current_snapshot(providers, rules, registry);
  ASSERT_EQ(with_rule->rules.size(), 1u);
  EXPECT_EQ(with_rule->models_of("ollama").size(), 1u);

  ASSERT_TRUE(providers.update("openai", Json{{"enabled", true}}));
  auto with_openai = current_snapshot(providers, rules, registry);
  EXPECT_EQ(with_openai->enabled_providers(), (std::vector<std::string>{"ollama", "openai"}));

  registry.clear_models("ollama");
  ASSERT_TRUE(rules.clear());
  auto cleared = current_snapshot(providers, rules, registry);
  EXPECT_TRUE(cleared->models_of("ollama").empty());
  EXPECT_TRUE(cleared->rules.empty());
  // What a chat already holds stays as it was.
  EXPECT_EQ(with_rule->rules.size(), 1u);
  EXPECT_FALSE(first->provider("openai")->enabled);
}

TEST(EmbeddingTarget, OneModelChosenByNameOrAutoWithoutFallback) {
  auto s = base_snapshot();
  add_model(s, "ollama", {"nomic-Embed-text", {}, ""});
  add_model(s, "openai", {"text-embedding-3-small", {}, ""});
  add_model(s, "ollama_cloud", {"cloud-embed", {}, ""});
  struct Case {
    std::string provider, model;
    std::string chosen;  // "provider/model", or the error's start
    ErrorKind kind = ErrorKind::invalid;
  };
  const std::vector<Case> cases = {
      {"auto", "auto", "ollama/nomic-Embed-text"},  // first embedding model of the first enabled provider
      {"openai", "auto", "openai/text-embedding-3-small"},
      {"auto", "text-embedding-3-small", "openai/text-embedding-3-small"},
      {"openai", "unlisted-model", "openai/unlisted-model"},  // a named provider decides itself
      {"auto", "cloud-embed", "No enabled provider lists model \"cloud-embed\"", ErrorKind::not_found},
      {"ollama_cloud", "auto", "Provider \"ollama_cloud\" is disabled", ErrorKind::invalid},
      {"nobody", "x", "Unknown provider \"nobody\"", ErrorKind::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.model);
    const auto target = choose_embedding_target(ChatAsk{c.provider, c.model, ""}, s);
    if (target) {
      EXPECT_EQ(target->provider + "/" + target->model, c.chosen);
    } else {
      EXPECT_EQ(target.error().message.rfind(c.chosen, 0), 0u) << target.error().message;
      EXPECT_EQ(target.error().kind, c.kind);
    }
  }
  // Without any model whose name holds "embed", "auto" is refused.
  const auto none = choose_embedding_target(ChatAsk{"auto", "auto", ""}, base_snapshot());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::invalid);
  EXPECT_NE(none.error().message.find("No embedding model is listed"), std::string::npos);
}

}  // namespace
}  // namespace qz::gateway
