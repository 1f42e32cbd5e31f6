/*
 * Checks the "ollama" and "openai" protocols from outside, through the provider that provider_for
 * returns. The first tests look at the requests built and at whole bodies read back: model lists,
 * chat answers and error texts. The stream tests feed raw bytes to a decoder, which appends events
 * to a vector, and then call finish() where the end of the connection matters. collect() folds
 * those events into text, counts and errors, so that a test can compare totals instead of event
 * sequences.
 */
#include "providers/provider_protocol.h"

#include <gtest/gtest.h>

#include "providers/line_stream_decoder.h"
#include "providers/provider.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json/json_limits.h"

namespace qz::gateway {
namespace {

// A type's stream decoder, held as the chat run holds it.
struct Decoder {
  explicit Decoder(std::string_view type) : decoder(provider_for(type)->stream_decoder()) {}
  void feed(std::string_view bytes, std::vector<StreamEvent>& out) { decoder->feed(bytes, out); }
  void finish(std::vector<StreamEvent>& out) { decoder->finish(out); }
  bool done() const { return decoder->done(); }
  const wire::Usage& usage() const { return decoder->usage(); }
  std::unique_ptr<StreamDecoder> decoder;
};

// Names are compared exactly, case included, and the first match wins. The "<absent>" marker keeps
// a missing header apart from one sent with an empty value.
std::string header(const UpstreamRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

// A chunk event's value: built already, or read from the text it kept.
wire::Json value_of(const StreamEvent& e) {
  if (e.chunk) return *e.chunk;
  // EXPECT only records the failure, so the parse below still runs and the caller gets a value to
  // compare.
  EXPECT_TRUE(e.facts.has_value()) << "a chunk with neither a value nor facts";
  return parse_json_or_discarded<wire::Json>(e.source);
}

// The chat call for one user message in OpenAI's request shape.
UpstreamRequest one_message_call(const ProviderEndpoint& ep, const std::string& content, bool stream) {
  // array() makes the single message an array explicitly instead of leaving the nested braces to
  // the initializer-list rules, which could read them differently.
  const wire::Json chat = {{"messages", wire::Json::array({{{"role", "user"}, {"content", content}}})}};
  auto call = ep.protocol().chat_call(ep, "m1", chat, stream, {}, {}, nullptr);
  // A function that returns a value cannot use ASSERT, so a refusal is recorded here and an empty
  // request goes back for the caller's checks to fail on.
  if (!call) {
    ADD_FAILURE() << "refused: " << call.error().message;
    return {};
  }
  return *call;
}

TEST(ProviderProtocol, RequestsHaveTheRightPathsAndCredentials) {
  struct Case {
    std::string_view kind;
    std::string base, key, models_url, chat_url, auth;
  };
  // The bases end in no slash, one slash and two slashes, and each kind is tried with and without
  // a key. An empty key must leave the Authorization header out altogether.
  const Case cases[] = {
      {"ollama", "http://localhost:11434", "", "http://localhost:11434/api/tags",
       "http://localhost:11434/api/chat", "<absent>"},
      {"ollama", "https://ollama.com/", "k1", "https://ollama.com/api/tags", "https://ollama.com/api/chat",
       "Bearer k1"},
      {"openai", "https://api.openai.com/v1", "sk-x", "https://api.openai.com/v1/models",
       "https://api.openai.com/v1/chat/completions", "Bearer sk-x"},
      {"openai", "http://127.0.0.1:9/v1//", "", "http://127.0.0.1:9/v1/models",
       "http://127.0.0.1:9/v1/chat/completions", "<absent>"},
  };
  for (const auto& c : cases) {
    const ProviderEndpoint ep{provider_for(c.kind), c.base, c.key};
    const auto list = ep.protocol().models_call(ep);
    EXPECT_EQ(list.url, c.models_url);
    EXPECT_EQ(list.method, boost::beast::http::verb::get);
    EXPECT_EQ(header(list, "Authorization"), c.auth);
    // C3 A9 is "é" in UTF-8. The escape ends at the "l" because that is no hex digit; a letter
    // from a to f there would be taken into it.
    const auto chat = one_message_call(ep, "h\xc3\xa9llo", true);
    EXPECT_EQ(chat.url, c.chat_url);
    EXPECT_EQ(chat.method, boost::beast::http::verb::post);
    EXPECT_EQ(header(chat, "Authorization"), c.auth);
    const auto body = nlohmann::json::parse(chat.body);
    EXPECT_EQ(body["model"], "m1");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    EXPECT_EQ(body["messages"][0]["content"], "h\xc3\xa9llo");
  }
}

// The byte FF occurs nowhere in valid UTF-8, and the JSON library's dump throws on such text by
// default. The request must carry the replacement character U+FFFD (EF BF BD) in its place.
TEST(ProviderProtocol, InvalidUtf8InAPromptDoesNotThrow) {
  const auto chat = one_message_call({provider_for("ollama"), "http://x", ""}, "a\xff", false);
  EXPECT_EQ(nlohmann::json::parse(chat.body)["messages"][0]["content"], "a\xef\xbf\xbd");
}

TEST(ProviderProtocol, ModelLists) {
  const auto ollama = provider_for("ollama")->read_models(
      R"({"models":[{"name":"llama3:8b","size":4661224676,"modified_at":"2024-05-01T10:00:00Z"},{"model":"qwen"},{"size":1}]})");
  ASSERT_TRUE(ollama.ok);
  // Two of the three entries remain: the second is named by "model" for lack of "name", and the
  // third has only a size and is dropped.
  ASSERT_EQ(ollama.models.size(), 2u);
  EXPECT_EQ(ollama.models[0].name, "llama3:8b");
  // The size is above 4294967295, so it would not survive a 32-bit integer on the way.
  EXPECT_EQ(ollama.models[0].size, 4661224676);
  EXPECT_EQ(ollama.models[0].modified_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(ollama.models[1].name, "qwen");
  EXPECT_FALSE(ollama.models[1].size.has_value());

  const auto openai =
      provider_for("openai")->read_models(R"({"object":"list","data":[{"id":"gpt-4o","created":0}]})");
  ASSERT_TRUE(openai.ok);
  ASSERT_EQ(openai.models.size(), 1u);
  EXPECT_EQ(openai.models[0].name, "gpt-4o");
  // A created of 0 is a real timestamp, the epoch, and must not be taken for a missing one.
  EXPECT_EQ(openai.models[0].modified_at, "1970-01-01T00:00:00Z");

  // In turn: nothing at all, an array at the top, the list under the other protocol's key, HTML,
  // and the right key holding an object. Each must fail with a reason, not pass as an empty list.
  for (const char* bad : {"", "[]", "{\"data\":[]}", "<html>", "{\"models\":{}}"}) {
    const auto r = provider_for("ollama")->read_models(bad);
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_FALSE(r.error.empty()) << bad;
  }
}

TEST(ProviderProtocol, WholeChatReplies) {
  struct Case {
    std::string_view kind;
    std::string body;
    bool ok;
    std::string text;  // content or error
  };
  // Null content is a good answer with empty text, as when a model only calls tools. An object in
  // the wrong shape for its protocol, or a stream line where a whole answer was due, is a failure
  // with its own message.
  const Case cases[] = {
      {"ollama", R"({"model":"m","message":{"role":"assistant","content":"hi"},"done":true})", true, "hi"},
      {"openai", R"({"choices":[{"index":0,"message":{"role":"assistant","content":"yo"}}]})", true, "yo"},
      {"openai", R"({"choices":[{"message":{"role":"assistant","content":null}}]})", true, ""},
      {"openai", R"({"error":{"message":"bad model"}})", false, "bad model"},
      {"ollama", R"({"choices":[]})", false, "upstream answer holds no message"},
      {"openai", "data: [DONE]", false, "upstream answer is not a JSON object"},
      // Nested past the depth limit: refused before any value is built.
      {"openai", std::string(100000, '[') + std::string(100000, ']'), false,
       "upstream answer is not a JSON object"},
  };
  for (const auto& c : cases) {
    const auto r = provider_for(c.kind)->read_answer(c.body);
    EXPECT_EQ(r.ok, c.ok) << c.body;
    EXPECT_EQ(c.ok ? r.content : r.error, c.text) << c.body;
  }
}

TEST(ProviderProtocol, ErrorMessagesFromBodies) {
  EXPECT_EQ(upstream_error_message(R"({"error":"model 'x' not found"})"), "model 'x' not found");
  EXPECT_EQ(upstream_error_message(R"({"error":{"message":"Incorrect API key","type":"invalid"}})"),
            "Incorrect API key");
  EXPECT_EQ(upstream_error_message("Bad\ngateway"), "Bad gateway");
  EXPECT_EQ(upstream_error_message(""), "");
  // The text is cut to 200 bytes and gets three dots, 203 in all; the bound leaves a little room
  // above that.
  EXPECT_LE(upstream_error_message(std::string(5000, 'x')).size(), 210u);
}

// Ends are counted rather than flagged, so that a decoder reporting done twice is noticed.
struct Collected {
  std::string content;
  int content_events = 0;
  int done = 0;
  int chunks = 0;
  std::vector<std::string> errors;
};

Collected collect(const std::vector<StreamEvent>& events) {
  Collected c;
  for (const auto& e : events) {
    if (e.type == StreamEvent::Type::content) {
      c.content += e.text;
      ++c.content_events;
    } else if (e.type == StreamEvent::Type::done) {
      ++c.done;
    } else if (e.type == StreamEvent::Type::chunk) {
      ++c.chunks;
    } else {
      c.errors.push_back(e.text);
    }
  }
  return c;
}

// Every split of the wire into two pieces must give the same result, and a
// content piece is never a broken character.
void expect_all_splits(std::string_view kind, const std::string& wire, const std::string& content) {
  // Both ends are included, so one piece is empty in the first and last rounds. Each round takes a
  // new decoder, since a decoder keeps unfinished bytes between feeds.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    Decoder p(kind);
    std::vector<StreamEvent> events;
    p.feed(wire.substr(0, cut), events);
    p.feed(wire.substr(cut), events);
    // The wire already held its end, so finish() must add neither a second done nor an error.
    p.finish(events);
    for (const auto& e : events) {
      if (e.type == StreamEvent::Type::content) {
        EXPECT_TRUE(nlohmann::json(e.text).dump().size() > 0);  // throws on broken UTF-8
      }
    }
    const auto c = collect(events);
    EXPECT_EQ(c.content, content) << "cut at " << cut;
    EXPECT_EQ(c.done, 1) << "cut at " << cut;
    EXPECT_TRUE(c.errors.empty()) << "cut at " << cut;
  }
}

TEST(StreamDecoder, NdjsonAcrossEverySplit) {
  // Covers a blank line between objects, a CRLF ending, and characters of two and four bytes that
  // some cuts fall inside. The last object has empty content and must add no text.
  const std::string wire =
      "{\"message\":{\"role\":\"assistant\",\"content\":\"Gr\xc3\xbc\xc3\x9f\"},\"done\":false}\n"
      "\n"
      "{\"message\":{\"role\":\"assistant\",\"content\":\" \xf0\x9f\x98\x80\"},\"done\":false}\r\n"
      "{\"message\":{\"role\":\"assistant\",\"content\":\"\"},\"done\":true,\"total_duration\":1}\n";
  expect_all_splits("ollama", wire, "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80");
}

TEST(StreamDecoder, SseAcrossEverySplit) {
  // The comment line, the id field and the delta with only a role must add no text. Line endings
  // are mixed, and the two Chinese characters take three bytes each.
  const std::string wire =
      ": keep-alive\n"
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}}]}\r\n\r\n"
      "id: 7\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"!\"},\"finish_reason\":\"stop\"}]}\n\n"
      "data: [DONE]\n\n";
  expect_all_splits("openai", wire, "\xe4\xbd\xa0\xe5\xa5\xbd!");
}

TEST(StreamDecoder, ContentComesOutWhenItsLineCompletes) {
  Decoder p("openai");
  std::vector<StreamEvent> events;
  p.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", events);
  // Without its newline the line may still grow, so nothing comes out even though the JSON is
  // already complete.
  EXPECT_TRUE(events.empty());
  // One newline is enough: the event is not held back until the blank line that closes it in SSE,
  // so text is shown without delay.
  p.feed("\n", events);
  // The whole chunk for surfaces that relay it, and its text.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, StreamEvent::Type::chunk);
  EXPECT_EQ(value_of(events[0])["choices"][0]["delta"]["content"], "a");
  EXPECT_EQ(events[1].text, "a");
}

// A chunk keeps the text it came as for relaying it unchanged, but only
// when that text is one line: an event whose data spans lines would
// otherwise be split when passed on. Ollama's translated lines have none.
TEST(StreamDecoder, ChunksKeepTheirTextOnlyWhenItIsOneLine) {
  struct Case {
    std::string_view kind;
    const char* wire;
    const char* source;
  };
  // The first source has lost its "data: " prefix and its CRLF. The second chunk was joined from
  // two data lines and the third was translated, so both have an empty source and value_of() must
  // find a built value.
  const std::vector<Case> cases = {
      {"openai", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n",
       R"({"choices":[{"delta":{"content":"a"}}]})"},
      {"openai", "data: {\"choices\":\ndata: [{\"delta\":{\"content\":\"a\"}}]}\n\n", ""},
      {"ollama", "{\"message\":{\"role\":\"assistant\",\"content\":\"a\"},\"done\":false}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    Decoder p(c.kind);
    std::vector<StreamEvent> events;
    p.feed(c.wire, events);
    const auto chunk = std::find_if(events.begin(), events.end(),
                                    [](const StreamEvent& e) { return e.type == StreamEvent::Type::chunk; });
    // Fatal, because the iterator is dereferenced right below.
    ASSERT_NE(chunk, events.end());
    EXPECT_EQ(chunk->source, c.source);
    EXPECT_EQ(value_of(*chunk)["choices"][0]["delta"]["content"], "a");
  }
}

TEST(StreamDecoder, UsageAndToolCallsOfBothKinds) {
  Decoder ollama("ollama");
  std::vector<StreamEvent> events;
  ollama.feed(
      R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{"a":1}}}]},"done":false})"
      "\n"
      R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":8,"eval_count":3})"
      "\n",
      events);
  std::vector<wire::Json> chunks;
  for (const auto& e : events) {
    if (e.type == StreamEvent::Type::chunk) chunks.push_back(value_of(e));
  }
  // The tool call, the finish, and the usage as a chunk of its own, as OpenAI streams it.
  ASSERT_EQ(chunks.size(), 3u);
  // Ollama sends the arguments as an object, while OpenAI's shape wants them as a string of JSON
  // text.
  EXPECT_EQ(chunks[0]["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"], R"({"a":1})");
  // Ollama ended with "stop", but a tool call came earlier in the stream, so the finish reason has
  // to say so in OpenAI's terms.
  EXPECT_EQ(chunks[1]["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_TRUE(chunks[2]["choices"].empty());
  EXPECT_EQ(chunks[2]["usage"]["prompt_tokens"], 8);
  EXPECT_EQ(ollama.usage().prompt_tokens, 8);
  EXPECT_EQ(ollama.usage().completion_tokens, 3);

  Decoder openai("openai");
  events.clear();
  // The usage arrives in a chunk with no choices after the finish reason, so the decoder must read
  // on past the finish to get the counts.
  openai.feed(
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n",
      events);
  EXPECT_EQ(openai.usage().prompt_tokens, 5);
  EXPECT_EQ(openai.usage().completion_tokens, 2);
  EXPECT_TRUE(openai.done());
}

TEST(StreamDecoder, SseDataSpreadOverSeveralLinesIsOneEvent) {
  Decoder p("openai");
  std::vector<StreamEvent> events;
  // The first data line alone is not valid JSON and has to wait for the second rather than count
  // as an error. The closing [DONE] line works without a blank line after it.
  p.feed("data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"x\"}}]}\n\ndata: [DONE]\n", events);
  const auto c = collect(events);
  EXPECT_EQ(c.content, "x");
  EXPECT_EQ(c.done, 1);
}

TEST(StreamDecoder, Failures) {
  struct Case {
    std::string_view kind;
    std::string wire;
    std::string content;
    std::string error;
  };
  // Text that came before the failure is kept. An "event: error" whose data has no "error" member
  // is reported with its raw data, so the quota row expects the JSON text itself. The third and
  // last rows break off with no finish reason and no end marker, which finish() must report.
  const Case cases[] = {
      {"ollama", "{\"error\":\"model not found\"}\n", "", "model not found"},
      {"ollama", "{\"message\":{\"content\":\"a\"}}\nnot json\n", "a",
       "upstream sent a line that is not JSON"},
      {"ollama", "{\"message\":{\"content\":\"a\"}}\n", "a", "upstream stream ended before it was complete"},
      {"openai",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: "
       "{\"error\":{\"message\":\"overloaded\"}}\n\n",
       "a", "overloaded"},
      {"openai", "event: error\ndata: {\"message\":\"quota\"}\n\n", "", "{\"message\":\"quota\"}"},
      {"openai", "event: error\ndata: rate limited\n\n", "", "rate limited"},
      {"openai", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", "a",
       "upstream stream ended before it was complete"},
  };
  for (const auto& c : cases) {
    Decoder p(c.kind);
    std::vector<StreamEvent> events;
    p.feed(c.wire, events);
    p.finish(events);
    const auto got = collect(events);
    EXPECT_EQ(got.content, c.content) << c.wire;
    // Exactly one: finish() also runs after an error already reported in the stream and must not
    // add that the stream ended early. Fatal, since errors[0] is read next.
    ASSERT_EQ(got.errors.size(), 1u) << c.wire;
    EXPECT_EQ(got.errors[0], c.error) << c.wire;
    EXPECT_EQ(got.done, 0) << c.wire;
  }
}

// The finish reason already marks the answer as complete, so a connection closed without [DONE] is
// a normal end. The last row of Failures is the same stream without that reason, and there it is
// an error.
TEST(StreamDecoder, FinishReasonWithoutDoneMarkerEndsCleanly) {
  Decoder p("openai");
  std::vector<StreamEvent> events;
  p.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n", events);
  p.finish(events);
  const auto c = collect(events);
  EXPECT_EQ(c.done, 1);
  EXPECT_TRUE(c.errors.empty());
}

TEST(StreamDecoder, AnEndlessLineIsRefused) {
  Decoder p("ollama");
  std::vector<StreamEvent> events;
  const std::string piece(64 * 1024, 'x');
  // No piece holds a newline. The loop stops at the first event, or once more than kMaxLine bytes
  // have gone in, so a decoder without a bound fails the test instead of running on.
  for (std::size_t sent = 0; sent <= LineStreamDecoder::kMaxLine && events.empty(); sent += piece.size())
    p.feed(piece, events);
  ASSERT_EQ(collect(events).errors.size(), 1u);
}

TEST(StreamDecoder, AnEndlessEventOfShortDataLinesIsRefused) {
  Decoder p("openai");
  std::vector<StreamEvent> events;
  // Each line is 1007 bytes and properly ended, but no blank line ever closes the event. The bound
  // therefore has to count the data gathered across lines, not just the length of one line.
  const std::string line = "data: " + std::string(1000, 'x') + "\n";
  for (std::size_t sent = 0; sent <= 2 * LineStreamDecoder::kMaxLine && events.empty(); sent += line.size())
    p.feed(line, events);
  ASSERT_EQ(collect(events).errors.size(), 1u);
}

TEST(StreamDecoder, DeeplyNestedJsonInALineIsNotContent) {
  for (std::string_view kind : {"ollama", "openai"}) {
    Decoder p(kind);
    std::vector<StreamEvent> events;
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The two newlines end the line for one protocol and the whole event for the other. Only the
    // absence of content is checked, so each decoder may report the failure in its own way.
    p.feed((kind == "openai" ? "data: " : "") + deep + "\n\n", events);
    p.finish(events);
    EXPECT_TRUE(collect(events).content.empty());
  }
}

}  // namespace
}  // namespace qz::gateway
