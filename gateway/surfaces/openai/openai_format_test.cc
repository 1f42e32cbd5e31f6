#include "surfaces/openai/openai_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "state/files/provider_store.h"

namespace qz::gateway {
namespace {

TEST(OpenAiRequestTest, Table) {
  struct Case {
    const char* body;
    const char* error_part;  // "" when valid
    const char* last_user;
    std::size_t messages;
    bool stream;
  };
  const std::vector<Case> cases = {
      {R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})", "", "hi", 1, false},
      {R"({"model":"a/b","stream":true,"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"one"},
          {"role":"assistant","content":"1"},{"role":"user","content":"two"}]})",
       "", "two", 4, true},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
       "", "ab", 1, false},
      {R"({"model":"m","messages":[{"role":"assistant","content":null},{"role":"user","content":"x"}]})", "",
       "x", 2, false},
      {R"({"messages":[{"role":"user","content":"hi"}]})", "Field \"model\"", "", 0, false},
      {R"({"model":"m"})", "Field \"messages\"", "", 0, false},
      {R"({"model":"m","messages":[]})", "Field \"messages\"", "", 0, false},
      {R"({"model":"m","messages":[{"content":"hi"}]})", "messages[0].role", "", 0, false},
      {R"({"model":"m","messages":[{"role":"user","content":5}]})", "messages[0].content", "", 0, false},
      // Images go upstream with the request; only text counts for the rules.
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url"}]}]})",
       "", "see", 1, false},
      {R"({"model":"m","messages":[{"role":"user","content":[{"text":"untyped"}]}]})", "messages[0].content",
       "", 0, false},
      {R"({"model":"m","stream":"yes","messages":[{"role":"user","content":"hi"}]})", "Field \"stream\"", "",
       0, false},
      // Messages after the last user one are checked too.
      {R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"assistant","content":[{"text":"x"}]}]})",
       "messages[1].content", "", 0, false},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},
          {"role":"assistant","content":"z"}]})",
       "", "ab", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_openai_chat_request(Json::parse(c.body));
    if (*c.error_part) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind, ErrorKind::invalid);
      EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos) << parsed.error().message;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->last_user_message, c.last_user);
    EXPECT_EQ(parsed->message_count, c.messages);
    EXPECT_EQ(parsed->stream, c.stream);
  }
}

TEST(OpenAiRequestTest, SplitsProviderFromModel) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "openai-format-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  ProviderStore providers(dir / "providers.json", {"ollama", "openai"});
  ASSERT_TRUE(providers.load());
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(split_model_name("auto", providers), Pair("auto", "auto"));
  EXPECT_EQ(split_model_name("openai/gpt-4o", providers), Pair("openai", "gpt-4o"));
  EXPECT_EQ(split_model_name("ollama/library/llama3:8b", providers), Pair("ollama", "library/llama3:8b"));
  EXPECT_EQ(split_model_name("meta-llama/Llama-3", providers), Pair("auto", "meta-llama/Llama-3"));
  EXPECT_EQ(split_model_name("llama3", providers), Pair("auto", "llama3"));
  EXPECT_EQ(split_model_name("openai/", providers), Pair("auto", "openai/"));
  fs::remove_all(dir);
}

TEST(OpenAiResponseTest, ChunksAndCompletionsHaveOpenAisShape) {
  const std::string event = chunk_event("chatcmpl-1", 7, "p/m", Json{{"content", "h\u00e9"}}, nullptr);
  ASSERT_EQ(event.rfind("data: ", 0), 0u);
  ASSERT_EQ(event.substr(event.size() - 2), "\n\n");
  const auto chunk = Json::parse(event.substr(6));
  EXPECT_EQ(chunk["object"], "chat.completion.chunk");
  EXPECT_EQ(chunk["choices"][0]["delta"]["content"], "h\u00e9");
  EXPECT_TRUE(chunk["choices"][0]["finish_reason"].is_null());
  EXPECT_EQ(
      Json::parse(chunk_event("x", 1, "m", Json::object(), "stop").substr(6))["choices"][0]["finish_reason"],
      "stop");

  const auto done = completion_json("chatcmpl-2", 7, "p/m", "answer");
  EXPECT_EQ(done["object"], "chat.completion");
  EXPECT_EQ(done["choices"][0]["message"]["content"], "answer");
  EXPECT_EQ(done["choices"][0]["message"]["role"], "assistant");

  EXPECT_NE(new_completion_id(), new_completion_id());
  EXPECT_EQ(openai_error_type(http::status::bad_request), "invalid_request_error");
  EXPECT_EQ(openai_error_type(http::status::bad_gateway), "api_error");
}

// A relayed chunk made from the upstream's text must say what writing the
// parsed value anew says: the gateway's four members first, then the
// upstream's others in their order, usage left out on request.
TEST(OpenAiResponseTest, RestampedChunksSayWhatTheParsedChunkSays) {
  struct Case {
    const char* source;
    bool drop_usage;
    bool passes;  // false: the caller must write the value anew
  };
  const std::vector<Case> cases = {
      {R"({"id":"up-1","object":"chat.completion.chunk","created":1,"model":"gpt","choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}]})",
       false, true},
      // Spacing, and brackets, braces and quotes inside strings.
      {"{ \"choices\" : [ {\"delta\": {\"content\": \"a \\\"}{[\\\" b\\\\\"}} ] ,\n "
       "\"system_fingerprint\":\"fp\" }",
       false, true},
      {R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})", false, true},
      {R"({"choices":[{"delta":{}}],"usage":null,"model":"m"})", true, true},
      {R"({"x":-0.25,"y":1.5e3,"z":[true,false,null,{}],"choices":[{"delta":{"content":"h\u00e9 \u00e9"}}]})",
       false, true},
      {"{\"choices\":[{\"delta\":{\"content\":\"h\xc3\xa9\"}}]}", false, true},
      // Runs of backslashes before a quote: odd escapes it, even does not.
      {R"({"choices":[{"delta":{"content":"x\\\"y\\"}}],"z":"\\\\"})", false, true},
      {"{}", false, true},
      // A repeated name and an escaped one would come out twice.
      {R"({"choices":[],"choices":[{"delta":{}}]})", false, false},
      {R"({"\u0069d":"up","choices":[]})", false, false},
      {"[1]", false, false},
      {"\"text\"", false, false},
  };
  const std::string head = stamp_head("chatcmpl-9", "chat.completion.chunk", 42, "p/m\"q");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto body = Json::parse(c.source);
    const auto text = restamped_text(c.source, head, body.is_object() ? body.size() : 0, c.drop_usage);
    ASSERT_EQ(text.has_value(), c.passes);
    if (!c.passes) continue;
    Json expected = {
        {"id", "chatcmpl-9"}, {"object", "chat.completion.chunk"}, {"created", 42}, {"model", "p/m\"q"}};
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!expected.contains(it.key()) && !(c.drop_usage && it.key() == "usage"))
        expected[it.key()] = it.value();
    }
    EXPECT_EQ(Json::parse(*text), expected);
  }
  // A name counted wrong (a repeat the parser folded) is not passed on.
  EXPECT_FALSE(restamped_text(R"({"a":1,"b":2})", head, 1, false));
  EXPECT_FALSE(restamped_text(R"({"a":1,"b":2} x)", head, 2, false));
  // Values go on byte for byte, as the upstream wrote them.
  EXPECT_EQ(restamped_text(R"({"a": 1.50, "b":"\u00e9"})", "{\"id\":1", 2, false),
            std::optional<std::string>(R"({"id":1,"a":1.50,"b":"\u00e9"})"));
}

// The first chunk of a stream whose upstream leaves the role out gets it
// from the text too, where the parsed value gets it by setting it.
TEST(OpenAiResponseTest, ARestampedChunkGetsTheRoleWhereTheParsedChunkGetsIt) {
  struct Case {
    const char* source;
    bool passes;
  };
  const std::vector<Case> cases = {
      {R"({"id":"u","choices":[{"index":0,"delta":{"content":"Hello"},"finish_reason":null}]})", true},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"role":"assistant","content":"b"}}]})", true},
      {R"({"choices":[{"delta":{ }} , 1, {"index":2}, {"delta":"text"}]})", true},
      // Braces and a role inside a string are no member.
      {R"({"choices":[{"delta":{"content":"}{\"role\":"}}]})", true},
      {R"({"choices":[]})", true},
      // Which delta the parser kept, or whether a name is "role", is its call.
      {R"({"choices":[{"delta":{},"delta":{"content":"x"}}]})", false},
      {R"({"choices":[{"delta":{"\u0072ole":"assistant"}}]})", false},
  };
  const std::string head = stamp_head("chatcmpl-9", "chat.completion.chunk", 42, "m");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto body = Json::parse(c.source);
    const auto text = restamped_text(c.source, head, body.size(), false, true);
    ASSERT_EQ(text.has_value(), c.passes);
    if (!c.passes) continue;
    Json expected = {
        {"id", "chatcmpl-9"}, {"object", "chat.completion.chunk"}, {"created", 42}, {"model", "m"}};
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!expected.contains(it.key())) expected[it.key()] = it.value();
    }
    for (auto& choice : expected["choices"]) {
      if (choice.is_object() && choice.contains("delta") && choice["delta"].is_object() &&
          !choice["delta"].contains("role")) {
        choice["delta"]["role"] = "assistant";
      }
    }
    EXPECT_EQ(Json::parse(*text), expected);
  }
}

}  // namespace
}  // namespace qz::gateway
