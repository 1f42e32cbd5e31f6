/*
 * Checks the translation of answers into Anthropic messages: the stop mapping and the tool input
 * rule by direct comparison, and whole messages against files. The file test runs the real path,
 * from read_whole_answer into message_from_answer.
 */
#include "surfaces/anthropic/messages_answer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/golden_file.h"

namespace qz::gateway::anthropic {
namespace {

// Found from this source file's own path, so it does not hang on the working directory as long as
// __FILE__ resolves.
const std::filesystem::path kTestdata = std::filesystem::path(__FILE__).parent_path() / "testdata" / "answer";

TEST(StopReasonOf, OneRowPerStop) {
  const std::vector<std::pair<AnswerStop, std::optional<std::string>>> rows = {
      {AnswerStop::end, "end_turn"},           {AnswerStop::stop_sequence, "stop_sequence"},
      {AnswerStop::length, "max_tokens"},      {AnswerStop::tool_calls, "tool_use"},
      {AnswerStop::content_filter, "refusal"}, {AnswerStop::unknown, std::nullopt},
  };
  for (const auto& [stop, reason] : rows) EXPECT_EQ(stop_reason_of(stop), reason);
}

TEST(ToolInputOf, EmptyIsAnObjectAndOnlyObjectsPass) {
  EXPECT_EQ(tool_input_of(""), Json::object());
  EXPECT_EQ(tool_input_of("  "), Json::object());
  EXPECT_EQ(tool_input_of(R"({"a":1})"), Json::parse(R"({"a":1})"));
  // Valid JSON is not enough: an array is refused just like the broken text in the next two
  // checks.
  EXPECT_EQ(tool_input_of("[1]"), std::nullopt);
  EXPECT_EQ(tool_input_of("{\"a\":"), std::nullopt);
  EXPECT_EQ(tool_input_of("ls -la"), std::nullopt);
}

// Whole answers (chat.completion) into messages, and the ones that cannot
// be given into their 502 text.
TEST(MessageFromAnswer, GoldenFiles) {
  expect_goldens(kTestdata, ".in.json", ".out.json", [](const std::string& input) -> std::string {
    AnswerRead read = read_whole_answer(Json::parse(input));
    if (!read.answer) return read.error + "\n";
    // The model and id are fixed so that the output is the same on each run.
    MessageBuild build = message_from_answer(*read.answer, "claude-sonnet-4-5", "msg_0123");
    // A failed build is wrapped in an object, while a failed read above gives its bare text.
    Json out = build.error.empty() ? build.message : Json{{"error", build.error}};
    return out.dump(2) + "\n";
  });
}

}  // namespace
}  // namespace qz::gateway::anthropic
