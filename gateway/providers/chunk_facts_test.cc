/*
 * Holds the readers that take facts straight from JSON text to the results of the slower route
 * through a parsed value. Tables of texts say which ones the text readers must accept. Those are
 * then read both ways and compared field by field, while the rest must give nullopt. Further tests
 * pin one chunk's facts to fixed values and try texts that both readers must turn down.
 */
#include "providers/chunk_facts.h"

#include <gtest/gtest.h>

#include "providers/line_stream_decoder.h"
#include "providers/provider.h"

#include <string>

#include "base/json/json_limits.h"
#include "providers/provider_protocol.h"

namespace qz::gateway {
namespace {

// The facts read from the text must be those of the built value, and texts
// that need the value built must say so.
TEST(ChunkFacts, ReadFromTextAsFromTheValue) {
  // readable says whether read_chunk_facts should return facts, not whether the text is valid
  // JSON: several unreadable rows are well formed.
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"content", R"({"id":"c","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})",
       true},
      {"role and content", R"({"choices":[{"delta":{"role":"assistant","content":"a\u00e9\n"}}]})", true},
      {"finish reason", R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":null})", true},
      {"second choice finishes",
       R"({"choices":[{"delta":{"content":"x"}},{"delta":{},"finish_reason":"length"}]})", true},
      {"choice not an object", R"({"choices":[1,{"delta":{"content":"x"}}]})", true},
      {"empty choices", R"({"choices":[]})", true},
      {"content not text", R"({"choices":[{"delta":{"content":null,"tool_calls":[{"index":0}]}}]})", true},
      {"usage given", R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})", false},
      {"error", R"({"error":{"message":"no"}})", false},
      {"error null", R"({"error":null,"choices":[]})", false},
      {"repeated top-level name", R"({"choices":[],"id":"a","id":"b"})", false},
      {"repeated delta name", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {"repeated choice name", R"({"choices":[{"delta":{},"delta":{"role":"x"}}]})", false},
      {"no choices", R"({"id":"c"})", false},
      {"choices not an array", R"({"choices":{}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = read_chunk_facts(c.text);
    // ASSERT ends the whole test at the first mismatch, so the rows after it are not tried. It
    // also makes the skip below certain to cover only rows meant to be unreadable.
    ASSERT_EQ(facts.has_value(), c.readable);
    if (!facts) continue;
    const auto built = chunk_facts_of(parse_json_or_discarded<wire::Json>(c.text));
    EXPECT_EQ(facts->members, built.members);
    EXPECT_EQ(facts->has_choices, built.has_choices);
    EXPECT_EQ(facts->finished, built.finished);
    EXPECT_EQ(facts->delta_without_role, built.delta_without_role);
    EXPECT_EQ(facts->first_finish_reason, built.first_finish_reason);
    EXPECT_EQ(facts->content, built.content);
  }
}

// Fixed expectations, because the comparison above would still pass if both routes were wrong in
// the same way.
TEST(ChunkFacts, NamesWhatARelayNeeds) {
  const auto facts = read_chunk_facts(
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"delta":{"content":"Hi"},"finish_reason":"stop"}]})");
  ASSERT_TRUE(facts);
  // id, object and choices; names inside the choice are not counted.
  EXPECT_EQ(facts->members, 3u);
  EXPECT_TRUE(facts->has_choices);
  EXPECT_TRUE(facts->finished);
  // The delta is an object holding content alone, which is what sets this flag.
  EXPECT_TRUE(facts->delta_without_role);
  EXPECT_TRUE(facts->first_finish_reason);
  EXPECT_EQ(facts->content, "Hi");
}

// A whole answer's facts read from its text must be what the parsed answer
// gives, and answers the text cannot speak for must be parsed instead.
TEST(AnswerFacts, ReadFromTextAsFromTheParsedAnswer) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // Counts of 1.5 and "2" are not integers, so they stay unset without making the answer
  // unreadable. 18446744073709551615 is 2^64 - 1 and wraps to -1 as a signed count. A message that
  // is plain text, or whose content is null, leaves the content empty. With two choices only "one"
  // is taken.
  const Case cases[] = {
      {"plain",
       R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hi \u00e9"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":5,"total_tokens":8}})",
       true},
      {"no usage", R"({"choices":[{"message":{"content":"a"}}]})", true},
      {"usage null", R"({"choices":[{"message":{"content":"a"}}],"usage":null})", true},
      {"counts not integers",
       R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":1.5,"completion_tokens":"2"}})",
       true},
      {"negative and huge counts",
       R"({"choices":[{"message":{"content":""}}],"usage":{"prompt_tokens":-4,"completion_tokens":18446744073709551615}})",
       true},
      {"content null, tool calls", R"({"choices":[{"message":{"content":null,"tool_calls":[]}}]})", true},
      {"message not an object", R"({"choices":[{"message":"text"}]})", true},
      {"second choice", R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})", true},
      {"error", R"({"error":{"message":"quota"}})", false},
      {"error null", R"({"error":null,"choices":[{"message":{"content":"a"}}]})", false},
      {"no choices", R"({"id":"x"})", false},
      {"empty choices", R"({"choices":[]})", false},
      {"first choice not an object", R"({"choices":[1]})", false},
      {"choice without message", R"({"choices":[{"delta":{}}]})", false},
      {"repeated top-level name", R"({"choices":[{"message":{}}],"id":"a","id":"b"})", false},
      {"repeated content", R"({"choices":[{"message":{"content":"a","content":"b"}}]})", false},
      {"repeated message", R"({"choices":[{"message":{"content":"a"},"message":{"content":"b"}}]})", false},
      {"repeated count", R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":1,"prompt_tokens":2}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = read_answer_facts(c.text);
    ASSERT_EQ(facts.has_value(), c.readable);
    if (!facts) continue;
    // The full reader for the same protocol is the reference; it parses the text again on its own.
    const auto parsed = provider_for("openai")->read_answer(c.text);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(facts->members, parsed.completion.size());
    EXPECT_EQ(facts->content, parsed.content);
    EXPECT_EQ(facts->usage.prompt_tokens, parsed.usage.prompt_tokens);
    EXPECT_EQ(facts->usage.completion_tokens, parsed.usage.completion_tokens);
  }
}

// Neither reader takes anything but one JSON object within the depth limit.
TEST(TextFacts, TextThatIsNotOneObjectIsNotRead) {
  // Seventy arrays, with the object, list, choice and delta or message around them, make 74
  // levels.
  const std::string nested = std::string(70, '[') + std::string(70, ']');
  // The delta and message forms come in pairs because read_answer_facts turns down a choice
  // without a message anyway. Only the message forms show that it refuses the byte 0xff, which is
  // not valid UTF-8, and the deep nesting for their own sake.
  const std::string texts[] = {
      R"([{"choices":[]}])",
      R"({"choices":[)",
      "",
      "{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}",
      "{\"choices\":[{\"message\":{\"content\":\"\xff\"}}]}",
      R"({"choices":[{"delta":{"x":)" + nested + "}}]}",
      R"({"choices":[{"message":{"x":)" + nested + "}}]}",
  };
  for (const auto& text : texts) {
    // Cut to 40 characters to keep the deeply nested texts short in a failure's output.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_FALSE(read_chunk_facts(text));
    EXPECT_FALSE(read_answer_facts(text));
  }
}

}  // namespace
}  // namespace qz::gateway
