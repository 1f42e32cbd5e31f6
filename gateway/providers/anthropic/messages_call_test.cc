/*
 * Checks messages_from_chat in two ways: a table of small chats, each compared only on the body
 * members its row names, and golden files that compare the whole result. The table runs without
 * streaming and the golden files with it. Both pass a default limit of 4096, which the expected
 * token counts rest on.
 */
#include "providers/anthropic/messages_call.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/golden_file.h"

namespace qz::gateway::anthropic_provider {
namespace {

// Found from this source file's own path, so the path the compiler saw must still lead to the
// files when the test runs.
const std::filesystem::path kTestdata = std::filesystem::path(__FILE__).parent_path() / "testdata" / "call";

// `fields` is raw JSON members without a leading comma, such as "top_k":40; the comma is added
// only when there are some, since a trailing one would not parse. The model written here differs
// from the one passed to the call, so the body check also shows that the argument is what counts.
std::string chat(const std::string& fields,
                 const std::string& messages = R"([{"role":"user","content":"hi"}])") {
  return R"({"model":"anthropic/claude-x","messages":)" + messages + (fields.empty() ? "" : "," + fields) +
         "}";
}

// One row per field and message form: `expect` lists the members of the
// Messages body the row is about; `param` names the field of a refusal.
TEST(MessagesFromChat, OneRowPerField) {
  // A row with an empty `param` expects success. A refusal row leaves `expect` empty, and it is
  // not parsed.
  struct Row {
    const char* name;
    std::string chat;
    const char* expect;
    const char* param = "";
  };
  // Two rows rest on sums: high effort without a limit gives 4096 + 16384 = 20480 tokens, and with
  // a limit of 2000 the budget is 2000 - 1 = 1999.
  const std::vector<Row> rows = {
      {"max_tokens default", chat(""), R"({"max_tokens":4096})"},
      {"max_tokens", chat(R"("max_tokens":50)"), R"({"max_tokens":50})"},
      {"max_completion_tokens first", chat(R"("max_tokens":50,"max_completion_tokens":70)"),
       R"({"max_tokens":70})"},
      {"stop string", chat(R"("stop":"END")"), R"({"stop_sequences":["END"]})"},
      {"stop list", chat(R"("stop":["a","b"])"), R"({"stop_sequences":["a","b"]})"},
      {"temperature capped at 1", chat(R"("temperature":1.6,"top_p":0.5)"),
       R"({"temperature":1.0,"top_p":0.5})"},
      {"top_k", chat(R"("top_k":40)"), R"({"top_k":40})"},
      {"user", chat(R"("user":"u1")"), R"({"metadata":{"user_id":"u1"}})"},
      {"reasoning_effort", chat(R"("reasoning_effort":"high","temperature":0.3)"),
       R"({"thinking":{"type":"enabled","budget_tokens":16384},"max_tokens":20480})"},
      {"reasoning budget below the limit", chat(R"("reasoning_effort":"high","max_tokens":2000)"),
       R"({"thinking":{"type":"enabled","budget_tokens":1999}})"},
      {"system messages joined",
       chat(
           "",
           R"([{"role":"system","content":"a"},{"role":"developer","content":[{"type":"text","text":"b"}]},{"role":"user","content":"hi"}])"),
       R"({"system":"a\n\nb","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
      {"image data url",
       chat(
           "",
           R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]}])"),
       R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}}]}]})"},
      {"tool choice required",
       chat(R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"required")"),
       R"({"tools":[{"name":"f","input_schema":{"type":"object"}}],"tool_choice":{"type":"any"}})"},
      {"named tool choice, serial calls",
       chat(
           R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],"tool_choice":{"type":"function","function":{"name":"f"}},"parallel_tool_calls":false)"),
       R"({"tool_choice":{"type":"tool","name":"f","disable_parallel_tool_use":true}})"},
      {"tool choice none", chat(R"("tool_choice":"none")"), R"({"tool_choice":{"type":"none"}})"},
      {"n", chat(R"("n":2)"), "", "n"},
      {"logprobs", chat(R"("logprobs":true)"), "", "logprobs"},
      {"response_format", chat(R"("response_format":{"type":"json_object"})"), "", "response_format"},
      {"unknown role", chat("", R"([{"role":"wizard","content":"x"}])"), "", "messages[0].role"},
      {"arguments that are not an object",
       chat(
           "",
           R"([{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"[1]"}}]}])"),
       "", "messages[0].tool_calls[0].function.arguments"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MessagesCall call = messages_from_chat(Json::parse(row.chat), "claude-x", false, 4096);
    // For success rows this compares with "", so an unexpected refusal shows here along with its
    // reason.
    EXPECT_EQ(call.param, row.param) << call.error;
    // A first character other than the terminator marks a refusal row, which has no body to
    // compare.
    if (*row.param != 0) continue;
    EXPECT_EQ(call.body["model"], "claude-x");
    const Json expect = Json::parse(row.expect);
    // The body is not const, so asking for a missing key adds a null, which then fails the
    // comparison under that key's name instead of stopping the test.
    for (const auto& [key, value] : expect.items()) EXPECT_EQ(call.body[key], value) << key;
    // `expect` can only list members that are there, so the temperature dropped for thinking is
    // checked apart.
    if (std::string(row.name) == "reasoning_effort") {
      EXPECT_FALSE(call.body.contains("temperature"));
    }
  }
}

// Whole chats, as the other surfaces make them, in golden files: tool
// results merged into one user turn with the text after them.
TEST(MessagesFromChat, GoldenFiles) {
  expect_goldens(kTestdata, ".in.json", ".out.json", [](const std::string& input) {
    MessagesCall call = messages_from_chat(Json::parse(input), "claude-x", true, 4096);
    // A refusal is written out as its param and error, so a golden file can hold either outcome.
    Json out = call.error.empty() ? call.body : Json{{"param", call.param}, {"error", call.error}};
    return out.dump(2) + "\n";
  });
}

}  // namespace
}  // namespace qz::gateway::anthropic_provider
