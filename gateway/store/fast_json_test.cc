/*
 * Holds the fast JSON reader to the full parser's results. The fast reader may decline a text by
 * returning nothing, but whatever it does return must equal what parse_json_bounded builds from
 * the same text. The table also fixes which texts it has to read itself, so declining too much
 * fails as well.
 */
#include "store/fast_json.h"

#include <gtest/gtest.h>

#include <string>

namespace qz::gateway {
namespace {

// The same value down to each number's kind, which == does not compare.
void expect_same(const Json& fast, const Json& full, const std::string& where) {
  // A failed ASSERT leaves only this call; the caller goes on with the remaining members and
  // cases.
  ASSERT_EQ(fast.type(), full.type()) << where;
  ASSERT_EQ(fast.is_number_unsigned(), full.is_number_unsigned()) << where;
  ASSERT_EQ(fast.is_number_float(), full.is_number_float()) << where;
  if (fast.is_object()) {
    ASSERT_EQ(fast.size(), full.size()) << where;
    // Walking both objects side by side compares the order of the members as well as their names.
    auto it = full.begin();
    for (auto at = fast.begin(); at != fast.end(); ++at, ++it) {
      ASSERT_EQ(at.key(), it.key()) << where;
      expect_same(at.value(), it.value(), where + "." + at.key());
    }
  } else if (fast.is_array()) {
    ASSERT_EQ(fast.size(), full.size()) << where;
    for (std::size_t i = 0; i < fast.size(); ++i)
      expect_same(fast[i], full[i], where + "[" + std::to_string(i) + "]");
  } else {
    // The printed text tells -0.0 from 0.0, which compare equal as numbers.
    ASSERT_EQ(fast.dump(), full.dump()) << where;
  }
}

TEST(FastJson, GivesWhatTheFullParserGivesOrStandsAside) {
  struct Case {
    std::string text;
    bool quick;  // read here, not left to the full parser
  };
  // Exactly kMaxJsonDepth open arrays are still allowed; the one bracket more in too_deep crosses
  // the limit.
  const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string too_deep = "[" + deep + "]";
  // False covers two things: text that is no acceptable JSON, such as a trailing comma, and valid
  // text that the fast reader leaves alone, such as {"n":-0}.
  const Case cases[] = {
      {R"({"model":"openai/gpt","messages":[{"role":"user","content":"Say hello."}],"stream":false})", true},
      {R"({"b":1,"a":2,"c":{"z":[],"y":{}}})", true},
      {R"({"a":1,"b":2,"a":3})", true},  // a repeated name: first place, last value
      {R"({"u":5,"i":-5,"f":1.0,"e":1e2,"z":0,"tiny":1E-400,"big":18446744073709551615})", true},
      {R"({"nz":-0.0,"f":-0.25})", true},  // "-0" with no integer zero read
      {R"({"min":-9223372036854775808,"t":true,"n":null,"s":"caf\u00e9 \ud83d\ude00 \u0000 \"q\" \\"})",
       true},
      {"{\"raw\":\"caf\xc3\xa9\"}", true},
      {" \t\n[1, \"two\", {\"three\": 3}] \r\n", true},
      {"\"text\"", true},
      {deep, true},
      {R"({"when":"2025-01-02","n":0})", false},  // a zero, and "-0" somewhere: left to the full parser
      {R"({"n":-0})", false},
      {too_deep, false},
      {R"({"n":18446744073709551616})", false},
      {R"({"n":-9223372036854775809})", false},
      {R"({"n":1e400})", false},
      {R"({"s":"\ud800"})", false},
      {"{\"s\":\"\xff\"}", false},
      {R"({"a":1,})", false},
      {R"({"a":1} x)", false},
      {"", false},
      {"{\"s\":\"" + std::string(kFastJsonMaxText, 'x') + "\"}", false},
  };
  for (const auto& c : cases) {
    // Cut short so that the case built from kFastJsonMaxText does not flood a failure message.
    const std::string shown = c.text.substr(0, 80);
    const auto fast = fast_json_value(c.text);
    EXPECT_EQ(fast.has_value(), c.quick) << shown;
    if (!fast) continue;
    auto full = parse_json_bounded<Json>(c.text);
    // Text the fast reader took must also be valid to the full parser, or it would let bad input
    // through.
    ASSERT_TRUE(full) << shown;
    expect_same(*fast, *full, shown);
  }
}

}  // namespace
}  // namespace qz::gateway
