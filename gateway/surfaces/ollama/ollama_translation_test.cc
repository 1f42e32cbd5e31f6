/*
 * Checks both directions of the Ollama translation on literal JSON, without a server or an
 * upstream. Request tests run mostly from tables, where a row gives a body and either the fields
 * expected in the result or the name of the refused parameter. Answer tests convert one whole
 * completion and then feed chunks to a stream translator, whose state carries over from chunk to
 * chunk, so their order matters. The last test uses a small byte bound to reach the refusal
 * quickly.
 */
#include "surfaces/ollama/ollama_translation.h"

#include <gtest/gtest.h>

namespace qz::gateway::wire {
namespace {

// Parsing throws on malformed text, so a mistake in a test's own JSON fails that test instead of
// passing unnoticed.
Json j(const char* text) { return Json::parse(text); }

const char* kUser = R"({"role":"user","content":"hi"})";

// Builds a minimal chat body with one user message and puts the given members after it. The
// argument "temperature":0.5 is appended behind a comma; an empty argument adds neither comma nor
// member.
std::string with_user(const std::string& fields) {
  return std::string(R"({"model":"m","messages":[)") + kUser + "]" + (fields.empty() ? "" : "," + fields) +
         "}";
}

// An Ollama client's options reach an Ollama-type upstream whole, over
// what the OpenAI shape carried of them.
TEST(OpenAiToOllamaRequest, NativeOptionsGoOnWhole) {
  // num_ctx has no counterpart in the OpenAI body, and a num_predict of -1 would set no max_tokens
  // there, so both can reach the result only through the native members.
  const Json native =
      j(R"({"options":{"num_ctx":8192,"temperature":0.5,"num_predict":-1},"keep_alive":"5m"})");
  auto out = ollama_body_from_openai(Json::parse(with_user(R"("temperature":0.5)")), "m", true, native);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)["options"], j(R"({"temperature":0.5,"num_ctx":8192,"num_predict":-1})"));
  EXPECT_EQ((*out)["keep_alive"], "5m");
  // "model" and "stream" must not appear among the native members; only "options" and "keep_alive"
  // are picked.
  EXPECT_EQ(ollama_native_members(j(R"({"model":"m","options":{"num_ctx":1},"stream":false})")),
            j(R"({"options":{"num_ctx":1}})"));
  // An empty options object gives null, the sign that there is nothing to carry.
  EXPECT_TRUE(ollama_native_members(j(R"({"model":"m","options":{}})")).is_null());
}

// Ollama requests -> OpenAI requests: one row per field.
TEST(OllamaToOpenAiRequest, OneRowPerField) {
  // A non-empty param marks a row that must be refused, and its expect is then unused; an empty
  // param marks a row that must succeed.
  struct Row {
    const char* name;
    const char* body;
    const char* expect;  // fields of the OpenAI body, or ""
    const char* param;
  };
  const std::vector<Row> rows = {
      {"stream default", R"({"model":"m","messages":[]})", R"({"stream":true})", ""},
      {"stream false", R"({"model":"m","messages":[],"stream":false})", R"({"stream":false})", ""},
      {"temperature", R"({"model":"m","messages":[],"options":{"temperature":0.4}})",
       R"({"temperature":0.4})", ""},
      {"top_p", R"({"model":"m","messages":[],"options":{"top_p":0.8}})", R"({"top_p":0.8})", ""},
      {"seed", R"({"model":"m","messages":[],"options":{"seed":3}})", R"({"seed":3})", ""},
      {"stop", R"({"model":"m","messages":[],"options":{"stop":["x"]}})", R"({"stop":["x"]})", ""},
      {"num_predict", R"({"model":"m","messages":[],"options":{"num_predict":64}})", R"({"max_tokens":64})",
       ""},
      {"format json", R"({"model":"m","messages":[],"format":"json"})",
       R"({"response_format":{"type":"json_object"}})", ""},
      {"format schema", R"({"model":"m","messages":[],"format":{"type":"object"}})",
       R"({"response_format":{"type":"json_schema","json_schema":{"name":"answer","schema":{"type":"object"}}}})",
       ""},
      {"tools", R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}}]})",
       R"({"tools":[{"type":"function","function":{"name":"f"}}]})", ""},
      {"images", R"({"model":"m","messages":[{"role":"user","content":"see","images":["QUJD"]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]}]})",
       ""},
      {"no model", R"({"messages":[]})", "", "model"},
      {"bad temperature", R"({"model":"m","messages":[],"options":{"temperature":"hot"}})", "",
       "options.temperature"},
      {"bad format", R"({"model":"m","messages":[],"format":"yaml"})", "", "format"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = openai_body_from_ollama_chat(j(row.body));
    // Tests the first character, so an empty string counts as no expected error.
    if (*row.param) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().param, row.param);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message;
    const Json expect = j(row.expect);
    // Compares only the members the row lists, so a row need not repeat defaults such as
    // "stream":true or the model.
    for (auto it = expect.begin(); it != expect.end(); ++it)
      EXPECT_EQ((*out)[it.key()], it.value()) << it.key();
  }
}

TEST(OllamaToOpenAiRequest, ToolRoundTripAndGenerate) {
  // The assistant's call has no id, so the translation has to make one up and give the same one to
  // the tool message that answers by name.
  auto chat = openai_body_from_ollama_chat(j(R"({"model":"m","messages":[
      {"role":"user","content":"weather?"},
      {"role":"assistant","content":"","tool_calls":[{"function":{"name":"weather","arguments":{"city":"Oslo"}}}]},
      {"role":"tool","content":"rain","tool_name":"weather"}]})"));
  ASSERT_TRUE(chat) << chat.error().message;
  const Json& call = (*chat)["messages"][1]["tool_calls"][0];
  // OpenAI carries arguments as JSON text, so the object sent by the client is expected back as a
  // string.
  EXPECT_EQ(call["function"]["arguments"], R"({"city":"Oslo"})");
  EXPECT_EQ((*chat)["messages"][2]["tool_call_id"], call["id"]);

  // Each result pairs with one call of the latest assistant message: by the
  // id it sends when that id is one of them, else by the tool's name, else
  // by position among the calls not answered yet.
  struct Pairing {
    const char* name;
    const char* results;     // the tool messages after two calls, a() with id "ca" and b() without
    const char* paired_ids;  // the ids the results get, "?" for b's made-up one
  };
  const std::vector<Pairing> pairings = {
      {"by position", R"([{"role":"tool","content":"1"},{"role":"tool","content":"2"}])", R"(["ca","?"])"},
      {"by name", R"([{"role":"tool","content":"2","tool_name":"b"},{"role":"tool","content":"1"}])",
       R"(["?","ca"])"},
      {"by id", R"([{"role":"tool","content":"1","tool_call_id":"ca"},{"role":"tool","content":"2"}])",
       R"(["ca","?"])"},
      {"an unknown id falls back to the name",
       R"([{"role":"tool","content":"2","tool_call_id":"zz","tool_name":"b"},{"role":"tool","content":"1"}])",
       R"(["?","ca"])"},
      {"an answered call is not paired again",
       R"([{"role":"tool","content":"1","tool_name":"a"},{"role":"tool","content":"2","tool_name":"a"}])",
       R"(["ca","?"])"},
  };
  for (const auto& p : pairings) {
    // The body is built anew for each row because the row's results are appended to it.
    SCOPED_TRACE(p.name);
    Json body = j(R"({"model":"m","messages":[{"role":"user","content":"go"},
        {"role":"assistant","content":"","tool_calls":[{"id":"ca","function":{"name":"a","arguments":{}}},
                                                        {"function":{"name":"b","arguments":{}}}]}]})");
    for (const auto& r : j(p.results)) body["messages"].push_back(r);
    auto paired = openai_body_from_ollama_chat(body);
    ASSERT_TRUE(paired) << paired.error().message;
    // Read from the translated output, since the id for b is made up during translation and cannot
    // be written into the table.
    const Json& b_id = (*paired)["messages"][1]["tool_calls"][1]["id"];
    const Json expect = j(p.paired_ids);
    // The user message and the assistant message take indexes 0 and 1, so the results start at 2.
    for (std::size_t i = 0; i < expect.size(); ++i)
      EXPECT_EQ((*paired)["messages"][2 + i]["tool_call_id"], expect[i] == "?" ? b_id : expect[i]) << i;
  }

  auto gen =
      openai_body_from_ollama_generate(j(R"({"model":"m","system":"terse","prompt":"hi","stream":false})"));
  ASSERT_TRUE(gen) << gen.error().message;
  EXPECT_EQ((*gen)["messages"], j(R"([{"role":"system","content":"terse"},{"role":"user","content":"hi"}])"));
  EXPECT_EQ((*gen)["stream"], false);
  // A body without a prompt has to be refused, even though the model is given.
  EXPECT_FALSE(openai_body_from_ollama_generate(j(R"({"model":"m"})")));
}

// OpenAI answers -> Ollama answers.
TEST(OpenAiToOllamaAnswer, WholeAndStreamed) {
  // The completion has both text and a tool call and ends with "length", which shows that the
  // calls do not change the reported reason.
  const Json whole = ollama_answer_from_openai(
      j(R"({"choices":[{"index":0,"message":{"role":"assistant","content":"hi","tool_calls":[{"id":"c","type":"function",
           "function":{"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":"length"}],
           "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"),
      "p/m", "2024-01-01T00:00:00Z", 1000);
  EXPECT_EQ(whole["message"]["content"], "hi");
  // The arguments arrive as a string and have to leave as an object.
  EXPECT_EQ(whole["message"]["tool_calls"][0]["function"]["arguments"], j(R"({"a":1})"));
  EXPECT_EQ(whole["done"], true);
  EXPECT_EQ(whole["done_reason"], "length");
  EXPECT_EQ(whole["prompt_eval_count"], 3);
  EXPECT_EQ(whole["eval_count"], 4);
  EXPECT_EQ(whole["total_duration"], 1000);

  // One translator takes all five chunks: a piece of text, two halves of one tool call, the finish
  // reason, and last a usage report with no choices.
  OpenAiStreamToOllama stream("p/m", "t");
  std::vector<Json> lines;
  for (
      const char* chunk :
      {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"A"},"finish_reason":null}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{\"x\""}}]},"finish_reason":null}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":":2}"}}]},"finish_reason":null}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
       R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})"}) {
    for (auto& l : stream.chunk(j(chunk))) lines.push_back(std::move(l));
  }
  // Only two chunks produce a line: the text, and the finish reason that releases the joined call.
  // The two halves and the usage report produce none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["message"]["content"], "A");
  // The halves {"x" and :2} were joined before parsing, which gives the object with x equal to 2.
  EXPECT_EQ(lines[1]["message"]["tool_calls"], j(R"([{"function":{"name":"f","arguments":{"x":2}}}])"));
  const Json done = stream.done(42);
  EXPECT_EQ(done["done"], true);
  // The upstream finished with "tool_calls", which is reported to an Ollama client as "stop".
  EXPECT_EQ(done["done_reason"], "stop");
  // The usage came after the finish reason, so this fails if chunks without choices are skipped
  // too early.
  EXPECT_EQ(done["prompt_eval_count"], 5);
  EXPECT_EQ(done["eval_count"], 1);
}

TEST(OpenAiToOllamaAnswer, CollectedToolCallsHaveABound) {
  // A bound of 64 bytes lets one 40-byte piece through but not two.
  OpenAiStreamToOllama stream("p/m", "t", /*max_tool_call_bytes=*/64);
  // Builds a chunk with arguments and no name, so the byte count is exactly the length of the
  // string passed in.
  const auto piece = [](int index, const std::string& arguments) {
    return Json{
        {"choices",
         {{{"index", 0},
           {"delta", {{"tool_calls", {{{"index", index}, {"function", {{"arguments", arguments}}}}}}}}}}}};
  };
  // Returns no line because the piece is only collected; 40 bytes are within the bound, so there
  // is no refusal yet.
  EXPECT_TRUE(stream.chunk(piece(0, std::string(40, 'a'))).empty());
  EXPECT_EQ(stream.refusal(), "");
  // Across calls: two calls of 40 bytes each pass the bound together.
  EXPECT_TRUE(stream.chunk(piece(1, std::string(40, 'b'))).empty());
  // The total is 40 + 40 = 80 bytes, over 64, although neither call passes the bound by itself.
  EXPECT_EQ(stream.refusal(), "the upstream's tool calls are larger than the limit of 64 bytes");
  // A finish reason would normally release the collected calls; after the refusal it must produce
  // nothing.
  EXPECT_TRUE(stream.chunk(j(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})")).empty())
      << "nothing of what was collected goes out";
}

}  // namespace
}  // namespace qz::gateway::wire
