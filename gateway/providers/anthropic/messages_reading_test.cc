/*
 * Checks the readers of Anthropic's answers: short cases for stop reasons and error lines, and
 * golden files for whole messages.
 */
#include "providers/anthropic/messages_reading.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/golden_file.h"

namespace qz::gateway::anthropic_provider {
namespace {

const std::filesystem::path kTestdata = std::filesystem::path(__FILE__).parent_path() / "testdata" / "answer";

TEST(FinishReasonOf, OneRowPerStopReason) {
  // The last row stands for a reason the function has no case for, which must come out unchanged.
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"end_turn", "stop"},
      {"stop_sequence", "stop"},
      {"pause_turn", "stop"},
      {"max_tokens", "length"},
      {"model_context_window_exceeded", "length"},
      {"tool_use", "tool_calls"},
      {"refusal", "content_filter"},
      {"brand_new", "brand_new"},
  };
  for (const auto& [reason, finish] : rows) EXPECT_EQ(finish_reason_of(reason), finish) << reason;
}

TEST(ErrorMessageOf, TypeAndMessageOnOneBoundedLine) {
  EXPECT_EQ(
      error_message_of(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
      "overloaded_error: Overloaded");
  EXPECT_EQ(error_message_of(R"({"error":{"message":"a\nb"}})"), "a b");
  // Neither a body that is not JSON nor an error that is a plain string has a message to show, so
  // both give "".
  EXPECT_EQ(error_message_of("<html>"), "");
  EXPECT_EQ(error_message_of(R"({"error":"x"})"), "");
  // 600 characters exceed the limit of 500; the ellipsis comes on top of the 500 kept.
  std::string long_text = R"({"error":{"message":")" + std::string(600, 'x') + R"("}})";
  EXPECT_EQ(error_message_of(long_text), std::string(500, 'x') + "…");
}

TEST(CompletionFromMessage, GoldenFiles) {
  expect_goldens(kTestdata, ".in.json", ".out.json", [](const std::string& input) {
    CompletionRead read = completion_from_message(Json::parse(input));
    // An unreadable message is written as its error, so golden files can cover failures too.
    Json out = read.error.empty() ? read.completion : Json{{"error", read.error}};
    return out.dump(2) + "\n";
  });
}

}  // namespace
}  // namespace qz::gateway::anthropic_provider
