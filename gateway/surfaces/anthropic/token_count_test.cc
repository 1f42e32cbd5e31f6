/*
 * Checks estimate_input_tokens() against a table of request bodies, with expected counts spelled
 * out as sums where there is something to add.
 */
#include "surfaces/anthropic/token_count.h"

#include <gtest/gtest.h>

namespace qz::gateway::anthropic {
namespace {

TEST(EstimateInputTokens, CountsEveryPlaceTextLives) {
  struct Row {
    const char* name;
    const char* body;
    std::int64_t tokens;
  };
  // Bytes are added over the whole request and rounded up once. In the tool row "ab" is 2, {"a":1}
  // is 7 and "abcdef" is 6, so (15 + 3) / 4 = 4, and 4 for each of the two messages makes 12.
  const std::vector<Row> rows = {
      {"nothing", R"({})", 0},
      {"one short message", R"({"messages":[{"role":"user","content":"abcdefgh"}]})", 2 + 4},
      {"system and blocks",
       R"({"system":"abcd","messages":[{"role":"user","content":[{"type":"text","text":"abcd"}]}]})", 2 + 4},
      {"tool use input and result",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"ab","input":{"a":1}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"abcdef"}]}]})",
       (2 + 7 + 6 + 3) / 4 + 8},
      {"an image", R"({"messages":[{"role":"user","content":[{"type":"image","source":{}}]}]})", 1600 + 4},
      {"tools count whole", R"({"tools":[{"name":"f"}]})", (14 + 3) / 4},
  };
  for (const Row& row : rows) EXPECT_EQ(estimate_input_tokens(Json::parse(row.body)), row.tokens) << row.name;
}

}  // namespace
}  // namespace qz::gateway::anthropic
