/*
 * Checks parse_rule on JSON bodies, then the routing rules store on a file in a temporary
 * directory. The fixture loads a store before each of its tests and adds rules straight through
 * upsert, so parse_rule sees those rules only when a store is loaded from the file. Evaluation
 * order is read back as a list of names, from the fixture's store and from a second one on the
 * same file.
 */
#include "state/files/routing_rules_store.h"

#include <gtest/gtest.h>

#include "base/test_temp_dir.h"

namespace qz::gateway {
namespace {

// The providers parse_rule may accept here; "auto" is not among them because parse_rule lets it
// through without asking.
bool known(const std::string& name) { return name == "ollama" || name == "openai"; }

TEST(ParseRule, ValidatesEveryField) {
  struct Case {
    const char* body;
    const char* error_part;  // nullptr: valid
  } cases[] = {
      {R"({"name": "code", "match_type": "keyword", "keyword": "def", "model": "llama3"})", nullptr},
      {R"({"name": "  short  ", "match_type": "length", "max_length": 50, "provider": "ollama", "model": "m"})",
       nullptr},
      {R"({"name": "any", "match_type": "fallback", "priority": 5.5, "provider": "auto", "model": "m"})",
       nullptr},
      {R"({"name": "a/b c \u00e4", "match_type": "fallback", "model": "m"})", nullptr},
      {R"({"match_type": "fallback", "model": "m"})", "\"name\" is required"},
      {R"({"name": "   ", "match_type": "fallback", "model": "m"})", "\"name\" must not be empty"},
      {R"({"name": 7, "match_type": "fallback", "model": "m"})", "\"name\" must be a string"},
      {R"({"name": "x", "match_type": "regex", "model": "m"})", "\"match_type\""},
      {R"({"name": "x", "match_type": "fallback", "priority": "high", "model": "m"})",
       "\"priority\" must be a number"},
      {R"({"name": "x", "match_type": "length", "max_length": "10", "model": "m"})",
       "\"max_length\" must be a number"},
      {R"({"name": "x", "match_type": "fallback", "provider": "azure", "model": "m"})", "\"provider\""},
      {R"({"name": "x", "match_type": "fallback", "model": " "})", "\"model\" must not be empty"},
      {R"({"name": "x", "match_type": "fallback"})", "\"model\" is required"},
      {R"({"name": "x", "match_type": "fallback", "enabled": 1, "model": "m"})", "\"enabled\""},
  };
  for (const auto& c : cases) {
    auto rule = parse_rule(Json::parse(c.body), known);
    // Error cases must fail as invalid with the given part in the message. Wrongly typed values,
    // such as "10" for a number or 1 for a boolean, are refused rather than converted.
    if (c.error_part) {
      ASSERT_FALSE(rule) << c.body;
      EXPECT_EQ(rule.error().kind, ErrorKind::invalid) << c.body;
      EXPECT_NE(rule.error().message.find(c.error_part), std::string::npos)
          << c.body << " -> " << rule.error().message;
    } else {
      EXPECT_TRUE(rule) << c.body << " -> " << rule.error().message;
    }
  }
}

TEST(ParseRule, NamesAreTrimmedAndAtMost200Characters) {
  Json body = {{"name", std::string(200, 'x')}, {"match_type", "fallback"}, {"model", "m"}};
  EXPECT_TRUE(parse_rule(body, known));
  // One character over the limit; the 200 above is the longest name allowed.
  body["name"] = std::string(201, 'x');
  EXPECT_FALSE(parse_rule(body, known));
  // 200 characters of two bytes each are 200 characters, not 400.
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "\u00e4";
  body["name"] = umlauts;
  EXPECT_TRUE(parse_rule(body, known));
  body["name"] = "  padded\t";
  EXPECT_EQ(parse_rule(body, known)->name, "padded");
}

class RoutingRulesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture has written no rules file yet, and load() must accept that.
    auto loaded = rules.load();
    ASSERT_TRUE(loaded) << loaded.error().message;
  }
  // match_type and model are filled in because upsert does not check them, while a later load()
  // would refuse a rule without them.
  void add(const std::string& name, double priority) {
    RoutingRule rule;
    rule.name = name;
    rule.priority = priority;
    rule.match_type = "fallback";
    rule.model = "m";
    auto saved = rules.upsert(rule);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  std::vector<std::string> names(const RoutingRulesStore& from) {
    std::vector<std::string> out;
    for (const auto& r : from.list()) out.push_back(r.name);
    return out;
  }
  // Declared before the store, whose initialiser needs it.
  TempDir dir;
  RoutingRulesStore rules{dir / "routing.json"};
};

TEST_F(RoutingRulesStoreTest, ListsByPriorityThenCreationOrderAcrossAReload) {
  add("c", 10);
  add("a", 5);
  add("b", 10);
  add("d", 1);
  // c and b share priority 10 and c was added first, so it precedes b, after d (1) and a (5).
  const std::vector<std::string> expected = {"d", "a", "c", "b"};
  EXPECT_EQ(names(rules), expected);
  // Replacing keeps the rule's place among equals.
  add("c", 10);
  // Had c been given a new sequence, b would now come before it.
  EXPECT_EQ(names(rules), expected);

  // The file holds no sequence, so the tie between c and b must survive through their order in it.
  RoutingRulesStore reloaded(dir / "routing.json");
  auto loaded = reloaded.load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(names(reloaded), expected);
}

TEST_F(RoutingRulesStoreTest, ToggleDeleteAndClear) {
  add("x", 1);
  add("y", 2);
  auto toggled = rules.toggle("x");
  ASSERT_TRUE(toggled);
  EXPECT_EQ(toggled->name, "x");
  EXPECT_FALSE(toggled->enabled);
  // x has the lower priority number, so it is at the front.
  EXPECT_FALSE(rules.list().front().enabled);
  for (auto missing : {rules.toggle("nope"), rules.remove("nope")}) {
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_NE(missing.error().message.find("\"nope\""), std::string::npos) << missing.error().message;
  }
  auto removed = rules.remove("x");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "x");
  auto cleared = rules.clear();
  ASSERT_TRUE(cleared);
  // Only y is left, as x was removed above.
  EXPECT_EQ(*cleared, 1u);
  EXPECT_EQ(rules.size(), 0u);
}

}  // namespace
}  // namespace qz::gateway
