/*
 * Checks the conversion of Messages requests in two ways. A table of small bodies covers single
 * fields, block types and refusals, comparing just the chat members each row is about. Golden
 * files then cover whole requests, comparing everything that outcome() writes out. The table's
 * bodies are put together as JSON text by body() and user(), so a row shows only the part it
 * tests.
 */
#include "surfaces/anthropic/messages_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/golden_file.h"

namespace qz::gateway::anthropic {
namespace {

// Found from this source file's own path as the compiler saw it, so the test data must still be at
// that place when the test runs.
const std::filesystem::path kTestdata =
    std::filesystem::path(__FILE__).parent_path() / "testdata" / "request";

// Throws on text that is not JSON, so a mistyped row shows up as an exception and not as a refused
// request.
Json j(const std::string& text) { return Json::parse(text); }

// `fields` is raw JSON members without a leading comma: "top_k":5 is added after the messages, and
// an empty string adds nothing. The base request is valid by itself, so a fault found in a row
// comes from what the row put in.
std::string body(const std::string& fields,
                 const std::string& messages = R"([{"role":"user","content":"hi"}])") {
  return R"({"model":"claude-sonnet-4-5","max_tokens":64,"messages":)" + messages +
         (fields.empty() ? "" : "," + fields) + "}";
}

// Wraps a JSON list of blocks as the only turn, which is why the refusal rows name places under
// "messages[0].content".
std::string user(const std::string& blocks) { return R"([{"role":"user","content":)" + blocks + "}]"; }

// The fault's members are written only when there is one, so the golden output of an accepted
// request has no empty error fields. The model shows only inside the chat.
Json outcome(const ChatFromMessages& read) {
  Json out = {
      {"chat", read.chat}, {"stream", read.stream}, {"prompt", read.prompt}, {"left_out", read.left_out}};
  if (!read.error.empty()) {
    out["error"] = read.error;
    out["param"] = read.param;
    out["emulation_only"] = read.emulation_only;
  }
  return out;
}

// One row per field, block type and tool-choice form: `expect` lists the
// members of the chat the row is about (a subset); `left_out` the names
// left out; `param` the place named by a refusal.
TEST(ChatFromMessages, OneRowPerFieldAndBlock) {
  // A row with a `param` expects a refusal and leaves `expect` empty. A row without one expects
  // success, and its `expect` must be a JSON object, if only {}.
  struct Row {
    const char* name;
    std::string body;
    const char* expect;
    std::vector<std::string> left_out;
    const char* param = "";
    bool emulation_only = false;
  };
  // The row with both a server tool and a bad temperature pins the precedence of faults: the tool
  // comes first in the body, yet "temperature" must be named and emulation_only must be false.
  const std::vector<Row> rows = {
      {"max_tokens", body(""), R"({"max_tokens":64})", {}},
      {"stop_sequences", body(R"("stop_sequences":["END","##"])"), R"({"stop":["END","##"]})", {}},
      {"temperature and top_p",
       body(R"("temperature":0.2,"top_p":0.9)"),
       R"({"temperature":0.2,"top_p":0.9})",
       {}},
      {"top_k is left out", body(R"("top_k":5)"), R"({})", {"top_k"}},
      {"metadata.user_id", body(R"("metadata":{"user_id":"u1"})"), R"({"user":"u1"})", {}},
      {"system string",
       body(R"("system":"be brief")"),
       R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})",
       {}},
      {"system blocks",
       body(
           R"("system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},{"type":"text","text":"b"}])"),
       R"({"messages":[{"role":"system","content":"a\n\nb"},{"role":"user","content":"hi"}]})",
       {"cache_control"}},
      {"thinking enabled",
       body(R"("thinking":{"type":"enabled","budget_tokens":10000})"),
       R"({"reasoning_effort":"medium"})",
       {}},
      {"thinking disabled", body(R"("thinking":{"type":"disabled"})"), R"({})", {}},
      {"tool_choice auto", body(R"("tool_choice":{"type":"auto"})"), R"({"tool_choice":"auto"})", {}},
      {"tool_choice any", body(R"("tool_choice":{"type":"any"})"), R"({"tool_choice":"required"})", {}},
      {"tool_choice none", body(R"("tool_choice":{"type":"none"})"), R"({"tool_choice":"none"})", {}},
      {"tool_choice tool",
       body(R"("tool_choice":{"type":"tool","name":"f","disable_parallel_tool_use":true})"),
       R"({"tool_choice":{"type":"function","function":{"name":"f"}},"parallel_tool_calls":false})",
       {}},
      {"tools",
       body(
           R"("tools":[{"name":"f","description":"d","input_schema":{"type":"object","properties":{"a":{"type":"string"}}}}])"),
       R"({"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","properties":{"a":{"type":"string"}}}}}]})",
       {}},
      {"Anthropic-only fields are left out",
       body(R"("output_config":{"effort":"low"},"service_tier":"auto","context_management":{})"),
       R"({})",
       {"output_config", "service_tier", "context_management"}},
      {"text blocks, empty ones dropped",
       body("", user(R"([{"type":"text","text":""},{"type":"text","text":"a"},{"type":"text","text":"b"}])")),
       R"({"messages":[{"role":"user","content":"ab"}]})",
       {}},
      {"image base64",
       body(
           "",
           user(
               R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},{"type":"text","text":"what?"}])")),
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},{"type":"text","text":"what?"}]}]})",
       {}},
      {"image url",
       body("", user(R"([{"type":"image","source":{"type":"url","url":"https://x/a.png"}}])")),
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/a.png"}}]}]})",
       {}},
      {"tool_use keeps its id",
       body(
           "",
           R"([{"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"toolu_1","name":"f","input":{"a":1}}]}])"),
       R"({"messages":[{"role":"assistant","content":"ok","tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}]})",
       {}},
      {"tool_result string and error",
       body(
           "",
           user(
               R"([{"type":"tool_result","tool_use_id":"t1","content":"42"},{"type":"tool_result","tool_use_id":"t2","content":"no such file","is_error":true}])")),
       R"({"messages":[{"role":"tool","tool_call_id":"t1","content":"42"},{"role":"tool","tool_call_id":"t2","content":"Error: no such file"}]})",
       {}},
      {"tool_result blocks, text beside it follows",
       body(
           "",
           user(
               R"([{"type":"text","text":"and then?"},{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])")),
       R"({"messages":[{"role":"tool","tool_call_id":"t1","content":"a\nb"},{"role":"user","content":"and then?"}]})",
       {}},
      {"thinking blocks dropped",
       body(
           "",
           R"([{"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"sig"},{"type":"text","text":"x"}]}])"),
       R"({"messages":[{"role":"assistant","content":"x"}]})",
       {"thinking blocks"}},
      {"document cannot be emulated",
       body("", user(R"([{"type":"document","source":{"type":"text","data":"x"}}])")),
       "",
       {},
       "messages[0].content[0]",
       true},
      {"server tool cannot be emulated",
       body(R"("tools":[{"type":"web_search_20250305","name":"web_search"}])"),
       "",
       {},
       "tools[0]",
       true},
      {"container_upload cannot be emulated",
       body("", user(R"([{"type":"container_upload","file_id":"f"}])")),
       "",
       {},
       "messages[0].content[0]",
       true},
      {"a malformed field wins over emulation",
       body(R"("tools":[{"type":"web_search_20250305","name":"w"}],"temperature":"hot")"),
       "",
       {},
       "temperature"},
      {"no model", R"({"max_tokens":1,"messages":[]})", "", {}, "model"},
      {"bad role", body("", R"([{"role":"system","content":"x"}])"), "", {}, "messages[0].role"},
      {"bad tool_choice", body(R"("tool_choice":{"type":"sometimes"})"), "", {}, "tool_choice.type"},
      {"tool_result without id",
       body("", user(R"([{"type":"tool_result","content":"x"}])")),
       "",
       {},
       "messages[0].content[0].tool_use_id"},
  };
  for (const Row& row : rows) {
    // Puts the row's name in each failure message, since all rows share the same checks.
    SCOPED_TRACE(row.name);
    ChatFromMessages read = chat_from_messages(j(row.body));
    // Runs for accepted rows too, where both sides must be empty; the error text is printed to
    // show why a row was refused.
    EXPECT_EQ(read.param, row.param) << read.error;
    EXPECT_EQ(read.emulation_only, row.emulation_only);
    // Tests the first character, so an empty `param` marks an accepted row. Refused rows stop
    // here: their `expect` is empty text, which would not parse, and their chat may be half built.
    if (*row.param != 0) {
      EXPECT_FALSE(read.error.empty());
      continue;
    }
    EXPECT_EQ(read.error, "");
    const Json expect = j(row.expect);
    // A subset check at the top level only: other chat members are ignored, but a listed one must
    // match whole, so "messages" covers each turn. `read` is not const, so indexing a missing key
    // yields null, which fails the comparison and names the key.
    for (const auto& [key, value] : expect.items()) EXPECT_EQ(read.chat[key], value) << key;
    // Compares order as well as names. The row of Anthropic-only fields expects output_config,
    // service_tier, context_management, the order in which its body writes them and not the
    // alphabetical one.
    EXPECT_EQ(read.left_out, row.left_out);
  }
}

// Whole requests, as Claude Code and the SDK send them, in golden files.
TEST(ChatFromMessages, GoldenFiles) {
  // The callback turns an input's text into the expected output's text. As the whole chat is
  // dumped, a member added to the conversion changes the result here even where the rows above
  // would not notice it.
  expect_goldens(kTestdata, ".in.json", ".out.json", [](const std::string& input) {
    return outcome(chat_from_messages(Json::parse(input))).dump(2) + "\n";
  });
}

}  // namespace
}  // namespace qz::gateway::anthropic
