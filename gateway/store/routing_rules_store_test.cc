#include "store/routing_rules_store.h"

#include <gtest/gtest.h>

#include "test_temp_dir.h"

namespace qz::gateway {
namespace {

bool known(const std::string& name) { return name == "ollama" || name == "openai"; }

TEST(ParseRule, ValidatesEveryField) {
  struct Case {
    const char* body;
    const char* error_part;  // nullptr: valid
  } cases[] = {
      {R"({"name": "code", "match_type": "keyword", "keyword": "def", "model": "llama3"})", nullptr},
      {R"({"name": "  short  ", "match_type": "length", "max_length": 50, "provider": "ollama", "model": "m"})", nullptr},
      {R"({"name": "any", "match_type": "fallback", "priority": 5.5, "provider": "auto", "model": "m"})", nullptr},
      {R"({"name": "a/b c \u00e4", "match_type": "fallback", "model": "m"})", nullptr},
      {R"({"match_type": "fallback", "model": "m"})", "\"name\" is required"},
      {R"({"name": "   ", "match_type": "fallback", "model": "m"})", "\"name\" must not be empty"},
      {R"({"name": 7, "match_type": "fallback", "model": "m"})", "\"name\" must be a string"},
      {R"({"name": "x", "match_type": "regex", "model": "m"})", "\"match_type\""},
      {R"({"name": "x", "match_type": "fallback", "priority": "high", "model": "m"})", "\"priority\" must be a number"},
      {R"({"name": "x", "match_type": "length", "max_length": "10", "model": "m"})", "\"max_length\" must be a number"},
      {R"({"name": "x", "match_type": "fallback", "provider": "azure", "model": "m"})", "\"provider\""},
      {R"({"name": "x", "match_type": "fallback", "model": " "})", "\"model\" must not be empty"},
      {R"({"name": "x", "match_type": "fallback"})", "\"model\" is required"},
      {R"({"name": "x", "match_type": "fallback", "enabled": 1, "model": "m"})", "\"enabled\""},
  };
  for (const auto& c : cases) {
    std::string error;
    auto rule = parse_rule(Json::parse(c.body), known, &error);
    if (c.error_part) {
      EXPECT_FALSE(rule) << c.body;
      EXPECT_NE(error.find(c.error_part), std::string::npos) << c.body << " -> " << error;
    } else {
      EXPECT_TRUE(rule) << c.body << " -> " << error;
    }
  }
}

TEST(ParseRule, NamesAreTrimmedAndAtMost200Characters) {
  std::string error;
  Json body = {{"name", std::string(200, 'x')}, {"match_type", "fallback"}, {"model", "m"}};
  EXPECT_TRUE(parse_rule(body, known, &error));
  body["name"] = std::string(201, 'x');
  EXPECT_FALSE(parse_rule(body, known, &error));
  // 200 characters of two bytes each are 200 characters, not 400.
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "\u00e4";
  body["name"] = umlauts;
  EXPECT_TRUE(parse_rule(body, known, &error)) << error;
  body["name"] = "  padded\t";
  EXPECT_EQ(parse_rule(body, known, &error)->name, "padded");
}

class RoutingRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(rules.load(&error)) << error;
  }
  void add(const std::string& name, double priority) {
    RoutingRule rule;
    rule.name = name;
    rule.priority = priority;
    rule.match_type = "fallback";
    rule.model = "m";
    ASSERT_NE(rules.upsert(rule).outcome, RoutingRules::Outcome::save_failed);
  }
  std::vector<std::string> names(const RoutingRules& from) {
    std::vector<std::string> out;
    for (const auto& r : from.list()) out.push_back(r.name);
    return out;
  }
  TempDir dir;
  RoutingRules rules{dir / "routing.json"};
};

TEST_F(RoutingRulesTest, ListsByPriorityThenCreationOrderAcrossAReload) {
  add("c", 10);
  add("a", 5);
  add("b", 10);
  add("d", 1);
  const std::vector<std::string> expected = {"d", "a", "c", "b"};
  EXPECT_EQ(names(rules), expected);
  // Replacing keeps the rule's place among equals.
  add("c", 10);
  EXPECT_EQ(names(rules), expected);

  RoutingRules reloaded(dir / "routing.json");
  std::string error;
  ASSERT_TRUE(reloaded.load(&error)) << error;
  EXPECT_EQ(names(reloaded), expected);
}

TEST_F(RoutingRulesTest, ToggleDeleteAndClear) {
  add("x", 1);
  add("y", 2);
  EXPECT_EQ(rules.toggle("x").outcome, RoutingRules::Outcome::toggled);
  EXPECT_FALSE(rules.list().front().enabled);
  EXPECT_EQ(rules.toggle("nope").outcome, RoutingRules::Outcome::not_found);
  EXPECT_EQ(rules.remove("nope").outcome, RoutingRules::Outcome::not_found);
  EXPECT_EQ(rules.remove("x").outcome, RoutingRules::Outcome::deleted);
  std::string error;
  EXPECT_EQ(rules.clear(&error), 1u);
  EXPECT_EQ(rules.size(), 0u);
}

}  // namespace
}  // namespace qz::gateway
