/*
 * Tests the bounded parser at its depth limit, on broken text and on ordinary values. Two helpers
 * generate nesting of a chosen depth, and the refusal messages are compared exactly, because depth
 * and syntax errors share one error kind.
 */
#include "base/json/json_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace qz::gateway {
namespace {

// nested(2) gives "[[]]".
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// nested_objects(2) gives {"a":{"a":1}}; the innermost number adds no level.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(JsonLimits, DepthAtTheLimitParsesAndOneMoreIsRefusedAsTooDeep) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {nested_objects(kMaxJsonDepth), true},
      {nested_objects(kMaxJsonDepth + 1), false},
      // Mixed arrays and objects count alike.
      {"{\"a\":" + nested(kMaxJsonDepth - 1) + "}", true},
      {"{\"a\":" + nested(kMaxJsonDepth) + "}", false},
      // Far past any stack: refused without building anything.
      {nested(1'000'000), false},
      {std::string(1'000'000, '['), false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_bounded<nlohmann::ordered_json>(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text.substr(0, 80);
    if (!c.ok) {
      // The million unclosed brackets are also broken JSON, but parsing stops at the 65th, before
      // the missing ends are seen, so depth is the reason reported.
      EXPECT_EQ(parsed.error().message, json_too_deep_message());
    }
  }
}

TEST(JsonLimits, SyntaxErrorsAreReportedAsInvalidJsonNotDepth) {
  // "{} {}" fails because the parse is strict and allows nothing after the first value; the last
  // text holds half of a surrogate pair.
  for (const char* text : {"", "{", "{\"a\":}", "[1,2", "nul", "{} {}", "\"\\ud800\""}) {
    auto parsed = parse_json_bounded<nlohmann::json>(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message, "not valid JSON") << text;
    EXPECT_EQ(parsed.error().kind, ErrorKind::invalid);
  }
}

TEST(JsonLimits, ValuesComeBackWhole) {
  auto parsed = parse_json_bounded<nlohmann::ordered_json>(R"({"b":[1,{"c":"d"}],"a":null})");
  ASSERT_TRUE(parsed.has_value());
  // "b" stays ahead of "a" because ordered_json keeps insertion order; plain nlohmann::json would
  // sort the keys.
  EXPECT_EQ(parsed->dump(), R"({"b":[1,{"c":"d"}],"a":null})");
  EXPECT_TRUE(parse_json_or_discarded<nlohmann::json>(nested(kMaxJsonDepth + 1)).is_discarded());
  EXPECT_EQ(parse_json_or_discarded<nlohmann::json>("[1]").size(), 1u);
  // A smaller limit for callers that want one.
  EXPECT_FALSE(parse_json_bounded<nlohmann::json>("[[1]]", 1).has_value());
}

}  // namespace
}  // namespace qz::gateway
