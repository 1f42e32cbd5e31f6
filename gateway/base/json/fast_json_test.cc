/*
 * Holds the quick JSON reader to its promise with a table of texts. Each case says whether
 * fast_json_value should answer or stand aside, and every answer it gives is compared with the
 * full parser's value for the same text.
 */
#include "base/json/fast_json.h"

#include <gtest/gtest.h>

#include <string>

namespace qz::gateway {
namespace {

TEST(FastJson, GivesWhatTheFullParserGivesOrStandsAside) {
  struct Case {
    std::string text;
    bool quick;  // read here, not left to the full parser
  };
  // 64 nested arrays, exactly the limit; too_deep wraps them in a 65th.
  const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string too_deep = "[" + deep + "]";
  // Several cases sit in pairs around a boundary: 18446744073709551615 is the largest unsigned
  // 64-bit integer and is read, while one more is left to the full parser.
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
    // Cut to 80 characters so that the oversized case does not flood a failure message.
    const std::string shown = c.text.substr(0, 80);
    const auto fast = fast_json_value(c.text);
    EXPECT_EQ(fast.has_value(), c.quick) << shown;
    if (!fast) continue;
    auto full = parse_json_bounded<Json>(c.text);
    ASSERT_TRUE(full) << shown;
    // Plain == would accept 1 for 1.0; same_json also compares the number kinds.
    EXPECT_TRUE(same_json(*fast, *full))
        << shown << "\n quick: " << fast->dump() << "\n full:  " << full->dump();
  }
}

}  // namespace
}  // namespace qz::gateway
