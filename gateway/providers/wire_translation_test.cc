/*
 * Runs the wire translations on literal JSON and compares what comes out: requests in both
 * directions, the check of a client's request, the text sent to an OpenAI-type upstream, and
 * answers whole and streamed. Most tests are tables: a row holds an input and either the expected
 * fields or the param of the expected refusal, a loop calls the function, and SCOPED_TRACE puts
 * the row into a failure's message. Refusals are compared by param rather than by full message.
 * The two stream translators keep state between calls, so their tests feed the pieces in order to
 * one object and read usage(), done() or refusal() after them.
 */
#include "providers/wire_translation.h"

#include <gtest/gtest.h>

namespace qz::gateway::wire {
namespace {

// Malformed text throws here, so a typo in a literal ends the test instead of comparing as null.
// Json is ordered_json, whose objects compare as sequences of members: {"a":1,"b":2} and
// {"b":2,"a":1} are not equal. An expected object must therefore list its members in the order the
// translation writes them.
Json j(const char* text) { return Json::parse(text); }

const char* kUser = R"({"role":"user","content":"hi"})";

// Takes raw members without braces and splices them in behind the messages: "n":1 gives
// {"model":"m","messages":[...],"n":1}. The comma is written only when there is something to
// follow it, since a trailing comma would not parse.
std::string with_user(const std::string& fields) {
  return std::string(R"({"model":"m","messages":[)") + kUser + "]" + (fields.empty() ? "" : "," + fields) +
         "}";
}

// OpenAI request -> Ollama request: one row per field. `expect` lists the
// fields of the Ollama body that the row is about; `param` names the field
// of a refusal.
TEST(OpenAiToOllamaRequest, OneRowPerField) {
  // A row fills either expect or param, and the other stays "". An accepted row with nothing
  // particular to expect still needs {} there, because expect is parsed and empty text would
  // throw.
  struct Row {
    const char* name;
    std::string body;
    const char* expect;  // a JSON object merged over the expected body's fields, or ""
    const char* param;   // refused: the field named
  };
  // Rows with {} are not idle: they require that none of the optional members watched below
  // appears, which is how "tool_choice none" shows that the tools were dropped. Where two fields
  // compete, the row fixes the winner: max_completion_tokens 9 beside max_tokens 42 must give
  // num_predict 9. With f and g offered and g chosen by name, the tools list must shrink to g
  // alone.
  const std::vector<Row> rows = {
      {"temperature", with_user(R"("temperature":0.2)"), R"({"options":{"temperature":0.2}})", ""},
      {"top_p", with_user(R"("top_p":0.9)"), R"({"options":{"top_p":0.9}})", ""},
      {"seed", with_user(R"("seed":7)"), R"({"options":{"seed":7}})", ""},
      {"stop string", with_user(R"("stop":"END")"), R"({"options":{"stop":["END"]}})", ""},
      {"stop list", with_user(R"("stop":["a","b"])"), R"({"options":{"stop":["a","b"]}})", ""},
      {"presence_penalty", with_user(R"("presence_penalty":0.5)"), R"({"options":{"presence_penalty":0.5}})",
       ""},
      {"frequency_penalty", with_user(R"("frequency_penalty":0.3)"),
       R"({"options":{"frequency_penalty":0.3}})", ""},
      {"max_tokens", with_user(R"("max_tokens":42)"), R"({"options":{"num_predict":42}})", ""},
      {"max_completion_tokens", with_user(R"("max_completion_tokens":9,"max_tokens":42)"),
       R"({"options":{"num_predict":9}})", ""},
      {"json_object", with_user(R"("response_format":{"type":"json_object"})"), R"({"format":"json"})", ""},
      {"json_schema",
       with_user(
           R"("response_format":{"type":"json_schema","json_schema":{"name":"x","schema":{"type":"object"}}})"),
       R"({"format":{"type":"object"}})", ""},
      {"text format", with_user(R"("response_format":{"type":"text"})"), R"({})", ""},
      {"tools", with_user(R"("tools":[{"type":"function","function":{"name":"f","parameters":{}}}])"),
       R"({"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})", ""},
      {"tool_choice none drops tools",
       with_user(R"("tool_choice":"none","tools":[{"type":"function","function":{"name":"f"}}])"), R"({})",
       ""},
      {"reasoning_effort", with_user(R"("reasoning_effort":"high")"), R"({"think":"high"})", ""},
      {"n 1", with_user(R"("n":1)"), R"({})", ""},
      {"n 2", with_user(R"("n":2)"), "", "n"},
      {"tool_choice required offers the tools",
       with_user(R"("tool_choice":"required","tools":[{"type":"function","function":{"name":"f"}}])"),
       R"({"tools":[{"type":"function","function":{"name":"f"}}]})", ""},
      {"tool_choice by name offers only that tool",
       with_user(
           R"("tool_choice":{"type":"function","function":{"name":"g"}},)"
           R"("tools":[{"type":"function","function":{"name":"f"}},{"type":"function","function":{"name":"g"}}])"),
       R"({"tools":[{"type":"function","function":{"name":"g"}}]})", ""},
      {"allowed_tools",
       with_user(
           R"("tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto",)"
           R"("tools":[{"type":"function","function":{"name":"f"}}]}},)"
           R"("tools":[{"type":"function","function":{"name":"f"}},{"type":"function","function":{"name":"g"}}])"),
       R"({"tools":[{"type":"function","function":{"name":"f"}}]})", ""},
      {"tool_choice names a tool not offered",
       with_user(R"("tool_choice":{"type":"function","function":{"name":"g"}},)"
                 R"("tools":[{"type":"function","function":{"name":"f"}}])"),
       "", "tool_choice"},
      {"tool_choice without a name", with_user(R"("tool_choice":{"type":"function","function":{}})"), "",
       "tool_choice.function.name"},
      {"tool_choice custom", with_user(R"("tool_choice":{"type":"custom","custom":{"name":"c"}})"), "",
       "tool_choice"},
      {"tool_choice other word", with_user(R"("tool_choice":"any")"), "", "tool_choice"},
      {"logit_bias", with_user(R"("logit_bias":{"50256":-100})"), "", "logit_bias"},
      {"logprobs", with_user(R"("logprobs":true)"), "", "logprobs"},
      {"remote image",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/a.png"}}]}]})",
       "", "messages[0].content[0].image_url"},
      {"unknown role", R"({"model":"m","messages":[{"role":"wizard","content":"x"}]})", "",
       "messages[0].role"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = ollama_body_from_openai(Json::parse(row.body), "llama3", true);
    // A non-empty param marks a refusal. This branch has to come first, as such a row's expect is
    // "" and cannot be parsed.
    if (*row.param) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().param, row.param);
      // The message must name the field as well, so that a client showing only the text still
      // tells its user which field was refused.
      EXPECT_NE(out.error().message.find(row.param), std::string::npos) << out.error().message;
      continue;
    }
    // The streamed error() is evaluated only when the assertion fails, so it is not asked of a
    // result that holds a value.
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["model"], "llama3");
    EXPECT_EQ((*out)["stream"], true);
    const Json expect = j(row.expect);
    // Values are compared whole: for the temperature row an extra num_predict inside "options"
    // would fail. A missing member fails too, since operator[] on this non-const Json inserts
    // null, which differs from the expected value.
    for (auto it = expect.begin(); it != expect.end(); ++it)
      EXPECT_EQ((*out)[it.key()], it.value()) << it.key();
    // The loop above looks only at members the row expects, so a stray one would slip past it.
    // These four are the members written only on demand; contains() is used because operator[]
    // would create what it looks for.
    for (const char* absent : {"format", "tools", "think", "options"}) {
      if (!expect.contains(absent)) {
        EXPECT_FALSE(out->contains(absent)) << absent;
      }
    }
  }
}

// What only approximates the request is noted for the log; what follows
// the request exactly is not.
TEST(OpenAiToOllamaRequest, ToolChoiceThatCannotBeForcedIsNoted) {
  const std::string tools = R"("tools":[{"type":"function","function":{"name":"f"}}])";
  // The flag says whether a note is expected. "required" and a choice by name both demand a call,
  // which the Ollama body can only offer; "auto" demands nothing and "none" is met exactly by
  // leaving the tools out.
  const std::vector<std::pair<std::string, bool>> rows = {
      {with_user(R"("tool_choice":"required",)" + tools), true},
      {with_user(R"("tool_choice":{"type":"function","function":{"name":"f"}},)" + tools), true},
      {with_user(R"("tool_choice":"auto",)" + tools), false},
      {with_user(R"("tool_choice":"none",)" + tools), false},
  };
  for (const auto& [body, noted] : rows) {
    SCOPED_TRACE(body);
    // Declared inside the loop so that a note from an earlier row cannot count for this one.
    std::string note;
    ASSERT_TRUE(ollama_body_from_openai(Json::parse(body), "m", false, Json(), &note));
    // Checks both ways: a missing note fails the first two rows, a needless one the last two.
    EXPECT_EQ(!note.empty(), noted) << note;
    if (noted) {
      EXPECT_NE(note.find("cannot be made to call"), std::string::npos) << note;
    }
  }
}

// An Ollama client's options reach an Ollama-type upstream whole, over
// what the OpenAI shape carried of them.
TEST(OpenAiToOllamaRequest, NativeOptionsGoOnWhole) {
  // num_ctx has no place in OpenAI's shape and num_predict is -1, so neither is in the OpenAI body
  // below; they can reach the result only through native. The temperature is in both, as it would
  // be after a client's request was translated.
  const Json native =
      j(R"({"options":{"num_ctx":8192,"temperature":0.5,"num_predict":-1},"keep_alive":"5m"})");
  auto out = ollama_body_from_openai(Json::parse(with_user(R"("temperature":0.5)")), "m", true, native);
  ASSERT_TRUE(out) << out.error().message;
  // temperature stands first because the OpenAI body already put it there and the native value is
  // written over it in place; num_ctx and num_predict follow as new members. The comparison
  // depends on this order.
  EXPECT_EQ((*out)["options"], j(R"({"temperature":0.5,"num_ctx":8192,"num_predict":-1})"));
  EXPECT_EQ((*out)["keep_alive"], "5m");
  EXPECT_EQ(ollama_native_members(j(R"({"model":"m","options":{"num_ctx":1},"stream":false})")),
            j(R"({"options":{"num_ctx":1}})"));
  // Empty options count as none: the result is null, not {"options":{}}.
  EXPECT_TRUE(ollama_native_members(j(R"({"model":"m","options":{}})")).is_null());
}

// One conversation covers what changes inside messages. "developer" becomes "system"; the text
// parts are joined with nothing between them, "what is " and "this?" giving "what is this?"; the
// data URL loses its prefix and only the base64 part goes into images; null content becomes "".
// The arguments go from a JSON string to an object. The tool result carries only the id call_1, so
// its tool_name has to be found through the earlier assistant message that made that call.
TEST(OpenAiToOllamaRequest, MessagesWithToolHistoryAndImages) {
  const Json body = j(R"({"model":"m","messages":[
      {"role":"developer","content":"be brief"},
      {"role":"user","content":[{"type":"text","text":"what is "},{"type":"text","text":"this?"},
                                {"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]},
      {"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",
                                "function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}}]},
      {"role":"tool","tool_call_id":"call_1","content":"rain"}]})");
  auto out = ollama_body_from_openai(body, "llava", false);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)["messages"], j(R"([
      {"role":"system","content":"be brief"},
      {"role":"user","content":"what is this?","images":["QUJD"]},
      {"role":"assistant","content":"","tool_calls":[{"function":{"name":"weather","arguments":{"city":"Oslo"}}}]},
      {"role":"tool","content":"rain","tool_name":"weather"}])"));
}

TEST(OpenAiRequestCheck, TypesAndRanges) {
  struct Row {
    const char* fields;
    const char* param;  // "" when valid
  };
  // null is accepted for temperature as if the field were absent, but not for include_usage, which
  // must be a boolean once it is present. An empty stream_options is valid, and an unknown field
  // passes with whatever value it has. In the last three rows the order of the checks decides and
  // not the body: n stands before max_tokens in the text, yet max_tokens is the one named. Moving
  // a check in the implementation can change these answers.
  const std::vector<Row> rows = {
      {R"("temperature":1,"top_p":0.5,"n":1,"stop":["x"],"seed":1,"tools":[],"tool_choice":"auto","user":"u")",
       ""},
      {R"("future_field":{"anything":1})", ""},
      {R"("temperature":null)", ""},
      {R"("temperature":"hot")", "temperature"},
      {R"("temperature":3)", "temperature"},
      {R"("n":-5)", "n"},
      {R"("n":1.5)", "n"},
      {R"("max_tokens":0)", "max_tokens"},
      {R"("max_completion_tokens":"10")", "max_completion_tokens"},
      {R"("stop":[1])", "stop"},
      {R"("stop":5)", "stop"},
      {R"("seed":"s")", "seed"},
      {R"("stream":"yes")", "stream"},
      {R"("tools":{})", "tools"},
      {R"("response_format":{"type":"yaml"})", "response_format.type"},
      {R"("response_format":"json")", "response_format"},
      {R"("logit_bias":[])", "logit_bias"},
      {R"("tool_choice":3)", "tool_choice"},
      {R"("presence_penalty":true)", "presence_penalty"},
      {R"("stream_options":{"include_usage":true},"stream":true)", ""},
      {R"("stream_options":{})", ""},
      {R"("stream_options":{"include_usage":null})", "stream_options.include_usage"},
      {R"("stream_options":{"include_usage":0})", "stream_options.include_usage"},
      {R"("stream_options":{"include_usage":"yes"})", "stream_options.include_usage"},
      {R"("stream_options":{"include_usage":[]})", "stream_options.include_usage"},
      {R"("stream_options":{"include_usage":{}})", "stream_options.include_usage"},
      // Several wrong: the same one is answered whatever the members' order.
      {R"("stop":5,"temperature":"hot")", "temperature"},
      {R"("tools":{},"stream":"yes","user":1)", "stream"},
      {R"("n":0,"max_tokens":0)", "max_tokens"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fields);
    auto checked = check_openai_chat_request(Json::parse(with_user(row.fields)));
    if (!*row.param) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().param, row.param);
    }
  }
}

TEST(OpenAiUpstreamBody, PassesEverythingThroughWithTheUpstreamModel) {
  // The client's include_usage is false on purpose: the streamed body must turn it to true, while
  // the whole one must drop stream_options altogether.
  const Json body =
      j(R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":"x"}],"temperature":0.1,
                          "brand_new_field":[1,2],"stream_options":{"include_usage":false}})");
  // Parsed back so that only values are compared here; member order and exact text have their own
  // tests below.
  const Json streamed = Json::parse(openai_upstream_body(body, "gpt-4o", true));
  EXPECT_EQ(streamed["model"], "gpt-4o");
  EXPECT_EQ(streamed["messages"], body["messages"]);
  EXPECT_EQ(streamed["brand_new_field"], j("[1,2]"));
  EXPECT_EQ(streamed["temperature"], 0.1);
  EXPECT_EQ(streamed["stream_options"]["include_usage"], true);
  const Json whole = Json::parse(openai_upstream_body(body, "gpt-4o", false));
  EXPECT_FALSE(whole.contains("stream_options"));
  EXPECT_EQ(whole["stream"], false);
}

// The members keep their places and the ones the gateway adds come last, so
// the upstream reads the client's body as the client wrote it.
TEST(OpenAiUpstreamBody, KeepsTheClientsOrderAndAddsWhatIsMissingLast) {
  struct Row {
    const char* body;
    bool stream;
    const char* text;
  };
  const Row rows[] = {
      {R"({"messages":[],"model":"a/b","stream":true})", true,
       R"({"messages":[],"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream_options":{"x":1,"include_usage":false},"model":"a/b"})", true,
       R"({"stream_options":{"x":1,"include_usage":true},"model":"m","stream":true})"},
      {R"({"stream_options":"odd","model":"a/b"})", true,
       R"({"stream_options":{"include_usage":true},"model":"m","stream":true})"},
      {R"({"model":"a/b","stream_options":{"include_usage":true},"n":2,"stream":false})", false,
       R"({"model":"m","n":2,"stream":false})"},
      {R"({"messages":[{"role":"user","content":"\u00e9\"\\"}]})", false,
       R"({"messages":[{"role":"user","content":"é\"\\"}],"model":"m","stream":false})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    // Compares text and not parsed values, so member order and spacing count.
    EXPECT_EQ(openai_upstream_body(j(row.body), "m", row.stream), row.text);
  }
  // Text that is not UTF-8 goes on replaced rather than failing the chat.
  Json odd = Json::object();
  // Built by hand because the parser would reject the lone byte 0xff. Writing such a string with
  // the library's default settings throws; the expected text has the bytes ef bf bd, U+FFFD, in
  // its place.
  odd["messages"] = Json::array({Json{{"content", std::string("a\xff")}}});
  EXPECT_EQ(openai_upstream_body(odd, "m", false),
            "{\"messages\":[{\"content\":\"a\xef\xbf\xbd\"}],\"model\":\"m\",\"stream\":false}");
}

// Given the client's text, the members kept go on as the client wrote them;
// what the gateway sets is written as without the text.
TEST(OpenAiUpstreamBody, PassesKeptMembersOnAsWritten) {
  struct Row {
    const char* body;
    bool stream;
    const char* text;
  };
  const Row rows[] = {
      {R"({"messages":[{"role":"user","content":"hi"}],"model":"a/b","stream":true})", true,
       R"({"messages":[{"role":"user","content":"hi"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
      {R"( { "temperature" : 1e2, "messages": [ {"content":"\u00e9\"\\"} ] ,"stream_options":{"x":1}} )",
       false, R"({"temperature":1e2,"messages":[ {"content":"\u00e9\"\\"} ],"model":"m","stream":false})"},
      {R"({"stream_options":{"x":1},"n":2})", true,
       R"({"stream_options":{"x":1,"include_usage":true},"n":2,"model":"m","stream":true})"},
      {R"({})", false, R"({"model":"m","stream":false})"},
      // Written anew: an escaped name, a repeated one.
      {R"({"\u006dodel":"a/b","n":1})", false, R"({"model":"m","n":1,"stream":false})"},
      {R"({"n":1,"n":2,"model":"x"})", false, R"({"n":2,"model":"m","stream":false})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    // The text passed must be the one the body was parsed from; here both come from row.body, a
    // literal that outlives the call's string_view.
    EXPECT_EQ(openai_upstream_body(j(row.body), "m", row.stream, row.body), row.text);
  }
}

// Ollama answers -> OpenAI answers.
TEST(OllamaToOpenAiAnswer, WholeAnswers) {
  // The counts are what the usage must show, and a count missing from the answer is expected as 0:
  // with eval_count 5 alone, prompt is 0, completion 5 and the total 5.
  struct Row {
    const char* answer;
    const char* finish;
    const char* content;  // nullptr: null content
    std::size_t calls;
    std::int64_t prompt, completion;
  };
  // The third answer says done_reason "stop", but the calls it holds make the finish reason
  // "tool_calls", and its empty content becomes null. The checks after the loop use this row by
  // its index, so it must stay third.
  const std::vector<Row> rows = {
      {R"({"message":{"role":"assistant","content":"hi"},"done":true,"done_reason":"stop","prompt_eval_count":3,"eval_count":2})",
       "stop", "hi", 0, 3, 2},
      {R"({"message":{"role":"assistant","content":"cut"},"done":true,"done_reason":"length","eval_count":5})",
       "length", "cut", 0, 0, 5},
      {R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{"a":1}}},
          {"function":{"name":"g","arguments":{}}}]},"done":true,"done_reason":"stop"})",
       "tool_calls", nullptr, 2, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    const Json out = openai_completion_from_ollama(j(row.answer));
    const Json& choice = out["choices"][0];
    EXPECT_EQ(choice["finish_reason"], row.finish);
    if (row.content) {
      EXPECT_EQ(choice["message"]["content"], row.content);
    } else {
      EXPECT_TRUE(choice["message"]["content"].is_null());
    }
    // contains() goes first because choice is const, and operator[] on a const Json must not be
    // asked for a missing key.
    EXPECT_EQ(choice["message"].contains("tool_calls") ? choice["message"]["tool_calls"].size() : 0u,
              row.calls);
    EXPECT_EQ(out["usage"]["prompt_tokens"], row.prompt);
    EXPECT_EQ(out["usage"]["completion_tokens"], row.completion);
    EXPECT_EQ(out["usage"]["total_tokens"], row.prompt + row.completion);
  }
  // Held by value: the completion is a temporary that is gone after this statement, and a
  // reference into it would dangle.
  const Json calls = openai_completion_from_ollama(j(rows[2].answer))["choices"][0]["message"]["tool_calls"];
  EXPECT_EQ(calls[0]["type"], "function");
  EXPECT_EQ(calls[0]["function"]["arguments"], R"({"a":1})");  // a JSON string, as OpenAI sends
  // Ids are random, so only the prefix can be checked; rfind from position 0 gives 0 only when the
  // text starts with "call_".
  EXPECT_EQ(calls[0]["id"].get<std::string>().rfind("call_", 0), 0u);
  EXPECT_NE(calls[0]["id"], calls[1]["id"]);
}

TEST(OllamaToOpenAiAnswer, StreamedLines) {
  // One translator for the whole answer, since the tool index and the memory of having seen a call
  // must carry over from line to line.
  OllamaStreamToOpenAi stream;
  std::vector<Json> chunks;
  for (
      const char* line :
      {R"({"message":{"role":"assistant","content":"Hel"},"done":false})",
       R"({"message":{"role":"assistant","content":""},"done":false})",
       R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{"x":1}}}]},"done":false})",
       R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"g","arguments":{}}}]},"done":false})",
       R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":4,"eval_count":6})"}) {
    for (auto& c : stream.line(j(line))) chunks.push_back(std::move(c));
  }
  // The five lines give 1, 0, 1, 1 and 2 chunks: an empty content without calls yields nothing,
  // and the done line yields the finish chunk and then a usage chunk. ASSERT stops here on a wrong
  // count, before the indexes below read past the end.
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0]["choices"][0]["delta"]["content"], "Hel");
  EXPECT_EQ(chunks[1]["choices"][0]["delta"]["tool_calls"][0]["index"], 0);
  EXPECT_EQ(chunks[1]["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"], R"({"x":1})");
  // The second call came on a later line, as the first entry of its own list, yet gets index 1:
  // the numbering runs across the answer. With 0 again, a client would join its arguments to the
  // first call's.
  EXPECT_EQ(chunks[2]["choices"][0]["delta"]["tool_calls"][0]["index"], 1);
  // The last line has no calls and says "stop"; the reason comes from the calls on earlier lines.
  EXPECT_EQ(chunks[3]["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_TRUE(chunks[4]["choices"].empty());
  EXPECT_EQ(chunks[4]["usage"], j(R"({"prompt_tokens":4,"completion_tokens":6,"total_tokens":10})"));
  EXPECT_EQ(stream.usage().prompt_tokens, 4);
  EXPECT_EQ(stream.usage().completion_tokens, 6);
}

// Ollama requests -> OpenAI requests: one row per field.
TEST(OllamaToOpenAiRequest, OneRowPerField) {
  struct Row {
    const char* name;
    const char* body;
    const char* expect;  // fields of the OpenAI body, or ""
    const char* param;
  };
  // A missing stream means true here, the opposite of OpenAI's default, so the translation has to
  // write it out. Refusals name the field as the Ollama client sent it, options.temperature and
  // not temperature. A bare base64 image gets a data URL prefix, and the message's content turns
  // into a list of parts with the text first.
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
    if (*row.param) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().param, row.param);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message;
    const Json expect = j(row.expect);
    // Only members named by the row are compared; additional ones in the result are not noticed
    // here.
    for (auto it = expect.begin(); it != expect.end(); ++it)
      EXPECT_EQ((*out)[it.key()], it.value()) << it.key();
  }
}

TEST(OllamaToOpenAiRequest, ToolRoundTripAndGenerate) {
  // Neither the call nor its result carries an id, as Ollama's shape allows. The translation has
  // to make one up and give the same one to both, which is what the comparison with call["id"]
  // requires.
  auto chat = openai_body_from_ollama_chat(j(R"({"model":"m","messages":[
      {"role":"user","content":"weather?"},
      {"role":"assistant","content":"","tool_calls":[{"function":{"name":"weather","arguments":{"city":"Oslo"}}}]},
      {"role":"tool","content":"rain","tool_name":"weather"}]})"));
  ASSERT_TRUE(chat) << chat.error().message;
  const Json& call = (*chat)["messages"][1]["tool_calls"][0];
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
  // In the last row both results name tool a. The first takes "ca"; for the second that call is
  // already answered, so the name finds nothing and position gives it b's call. In "by name" the
  // first result takes b although it comes second among the calls, and the nameless one gets the
  // remaining "ca".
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
    SCOPED_TRACE(p.name);
    // Built anew for each pairing, because the results are appended to it and would otherwise pile
    // up.
    Json body = j(R"({"model":"m","messages":[{"role":"user","content":"go"},
        {"role":"assistant","content":"","tool_calls":[{"id":"ca","function":{"name":"a","arguments":{}}},
                                                        {"function":{"name":"b","arguments":{}}}]}]})");
    for (const auto& r : j(p.results)) body["messages"].push_back(r);
    auto paired = openai_body_from_ollama_chat(body);
    ASSERT_TRUE(paired) << paired.error().message;
    // The id of b is made up during the translation, so the expected value has to be read from the
    // result itself.
    const Json& b_id = (*paired)["messages"][1]["tool_calls"][1]["id"];
    const Json expect = j(p.paired_ids);
    // The results start at index 2, behind the user message and the assistant message with the two
    // calls.
    for (std::size_t i = 0; i < expect.size(); ++i)
      EXPECT_EQ((*paired)["messages"][2 + i]["tool_call_id"], expect[i] == "?" ? b_id : expect[i]) << i;
  }

  auto gen =
      openai_body_from_ollama_generate(j(R"({"model":"m","system":"terse","prompt":"hi","stream":false})"));
  ASSERT_TRUE(gen) << gen.error().message;
  EXPECT_EQ((*gen)["messages"], j(R"([{"role":"system","content":"terse"},{"role":"user","content":"hi"}])"));
  EXPECT_EQ((*gen)["stream"], false);
  // With neither a prompt nor a system text, the request must be refused.
  EXPECT_FALSE(openai_body_from_ollama_generate(j(R"({"model":"m"})")));
}

// OpenAI answers -> Ollama answers.
TEST(OpenAiToOllamaAnswer, WholeAndStreamed) {
  // The arguments go from a JSON string back to an object, and "length" stays the reason although
  // the message holds a tool call. Model, creation time and duration come from the caller, as the
  // completion given here has none of them.
  const Json whole = ollama_answer_from_openai(
      j(R"({"choices":[{"index":0,"message":{"role":"assistant","content":"hi","tool_calls":[{"id":"c","type":"function",
           "function":{"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":"length"}],
           "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"),
      "p/m", "2024-01-01T00:00:00Z", 1000);
  EXPECT_EQ(whole["message"]["content"], "hi");
  EXPECT_EQ(whole["message"]["tool_calls"][0]["function"]["arguments"], j(R"({"a":1})"));
  EXPECT_EQ(whole["done"], true);
  EXPECT_EQ(whole["done_reason"], "length");
  EXPECT_EQ(whole["prompt_eval_count"], 3);
  EXPECT_EQ(whole["eval_count"], 4);
  EXPECT_EQ(whole["total_duration"], 1000);

  OpenAiStreamToOllama stream("p/m", "t");
  std::vector<Json> lines;
  // Text goes out at once, but the argument pieces {"x" and :2} are no valid JSON apart. They are
  // held until the chunk with the finish reason, then joined to {"x":2} and sent as one line. The
  // last chunk has no choices and only fills the usage, so five chunks give two lines.
  for (
      const char* chunk :
      {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"A"},"finish_reason":null}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{\"x\""}}]},"finish_reason":null}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":":2}"}}]},"finish_reason":null}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
       R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})"}) {
    for (auto& l : stream.chunk(j(chunk))) lines.push_back(std::move(l));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["message"]["content"], "A");
  EXPECT_EQ(lines[1]["message"]["tool_calls"], j(R"([{"function":{"name":"f","arguments":{"x":2}}}])"));
  // Called after the usage chunk, which follows the finish reason; called earlier, it would lack
  // the counts.
  const Json done = stream.done(42);
  EXPECT_EQ(done["done"], true);
  // "tool_calls" turns into "stop" on the Ollama side; the calls themselves were already sent in
  // the line before.
  EXPECT_EQ(done["done_reason"], "stop");
  EXPECT_EQ(done["prompt_eval_count"], 5);
  EXPECT_EQ(done["eval_count"], 1);
}

TEST(OpenAiToOllamaAnswer, CollectedToolCallsHaveABound) {
  OpenAiStreamToOllama stream("p/m", "t", /*max_tool_call_bytes=*/64);
  // Makes a chunk with one fragment of a tool call. It has no name, so the bytes collected in this
  // test come from the arguments alone.
  const auto piece = [](int index, const std::string& arguments) {
    return Json{
        {"choices",
         {{{"index", 0},
           {"delta", {{"tool_calls", {{{"index", index}, {"function", {{"arguments", arguments}}}}}}}}}}}};
  };
  // 40 bytes are within the bound of 64. No line comes out either way, as calls wait for the
  // finish reason, so refusal() is what tells the two cases apart.
  EXPECT_TRUE(stream.chunk(piece(0, std::string(40, 'a'))).empty());
  EXPECT_EQ(stream.refusal(), "");
  // Across calls: two calls of 40 bytes each pass the bound together.
  EXPECT_TRUE(stream.chunk(piece(1, std::string(40, 'b'))).empty());
  // 40 + 40 = 80 passes 64 although neither call does so alone. The number in the text is the
  // bound given to the constructor.
  EXPECT_EQ(stream.refusal(), "the upstream's tool calls are larger than the limit of 64 bytes");
  // This finish reason would normally release the collected calls. After a refusal it must yield
  // nothing, or the client would get calls with cut arguments.
  EXPECT_TRUE(stream.chunk(j(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})")).empty())
      << "nothing of what was collected goes out";
}

}  // namespace
}  // namespace qz::gateway::wire
