/*
 * Checks two readers of chat completions: read_whole_answer, which takes a finished body, and
 * AnswerStreamReader, which is fed chunks and then told to finish. Small builders splice JSON text
 * into the bodies and chunks, and small renderers flatten the resulting blocks or events into
 * plain text, so a table row can hold its whole expectation as one string. A stream row collects
 * what feed returns for its chunks, in order, and then adds what finish returns. The renderers are
 * part of the contract: changing a space or a separator in them changes the expected text of the
 * rows.
 */
#include "surfaces/answer_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"

namespace qz::gateway {
namespace {

// The switch has no default, which lets a compiler warn when an enumerator is added without a name
// here. The "?" is reached just by a value outside the cases.
const char* kind_name(AnswerBlockKind kind) {
  switch (kind) {
    case AnswerBlockKind::reasoning:
      return "reasoning";
    case AnswerBlockKind::text:
      return "text";
    case AnswerBlockKind::tool_call:
      return "tool_call";
  }
  return "?";
}

const char* stop_name(AnswerStop stop) {
  switch (stop) {
    case AnswerStop::end:
      return "end";
    case AnswerStop::length:
      return "length";
    case AnswerStop::tool_calls:
      return "tool_calls";
    case AnswerStop::content_filter:
      return "content_filter";
    case AnswerStop::stop_sequence:
      return "stop_sequence";
    case AnswerStop::unknown:
      return "unknown";
  }
  return "?";
}

std::string usage_text(const AnswerUsage& usage) {
  // Unreported usage prints nothing, which keeps it apart from usage reported as zeros: that would
  // print " usage=0/0/0/0".
  if (!usage.reported) return "";
  // The order is input, cached, output, reasoning. The row "usage with details" has 10 prompt, 4
  // cached, 5 completion and 2 reasoning tokens, so it reads 10/4/5/2.
  return " usage=" + std::to_string(usage.input_tokens) + "/" + std::to_string(usage.cached_tokens) + "/" +
         std::to_string(usage.output_tokens) + "/" + std::to_string(usage.reasoning_tokens);
}

std::string block_text(const AnswerBlock& block) {
  std::string text = kind_name(block.kind);
  // An empty id or name still prints its label, so a call that lost one shows up as "id= name=f"
  // instead of matching by accident.
  if (block.kind == AnswerBlockKind::tool_call) text += " id=" + block.call_id + " name=" + block.name;
  return text;
}

// One line an event, so that a row's expectation reads as the stream would.
std::string events_text(const std::vector<AnswerEvent>& events) {
  std::string text;
  for (const AnswerEvent& event : events) {
    // Block events print the index of their block; the finish line leaves it out because it
    // belongs to the whole answer.
    std::string at = std::to_string(event.index);
    switch (event.kind) {
      case AnswerEvent::Kind::block_start:
        text += "start " + at + " " + block_text(event.block);
        break;
      case AnswerEvent::Kind::block_delta:
        text += "delta " + at + " " + event.delta;
        break;
      case AnswerEvent::Kind::signature:
        text += "signature " + at + " " + event.delta;
        break;
      case AnswerEvent::Kind::block_stop:
        text += "stop " + at;
        break;
      case AnswerEvent::Kind::finish:
        // The settled stop comes first and the upstream's own word follows in brackets. "finish
        // tool_calls [stop]" therefore means the upstream said "stop" and the reader settled on
        // tool_calls. Empty brackets mean no reason was given.
        text += std::string("finish ") + stop_name(event.stop) + " [" + event.stop_text + "]";
        if (!event.stop_sequence.empty()) text += " seq=" + event.stop_sequence;
        text += usage_text(event.usage);
        break;
    }
    text += "\n";
  }
  return text;
}

// Renders the blocks in answer order, one line apiece, then the stop line. Unlike events_text it
// ends without a newline. A space always follows the block's head, so a call with empty arguments
// reads "tool_call id=a name=f " with the space left at the end.
std::string answer_text(const Answer& answer) {
  std::string text;
  for (const AnswerBlock& block : answer.blocks) {
    text += block_text(block) + " " + block.text;
    if (!block.signature.empty()) text += " sig=" + block.signature;
    text += "\n";
  }
  text += std::string("stop ") + stop_name(answer.stop) + " [" + answer.stop_text + "]";
  if (!answer.stop_sequence.empty()) text += " seq=" + answer.stop_sequence;
  return text + usage_text(answer.usage);
}

// The arguments are pasted in as raw JSON, so a caller must pass valid fragments. choice_fields
// must not be empty, because a comma is written before it, while top brings its own comma and may
// be left out. With top set to a "usage" member, that member lands beside "choices", not inside
// the choice.
std::string completion(const std::string& message,
                       const std::string& choice_fields = R"("finish_reason":"stop")",
                       const std::string& top = "") {
  return R"({"object":"chat.completion","choices":[{"index":0,"message":)" + message + "," + choice_fields +
         "}]" + (top.empty() ? "" : "," + top) + "}";
}

TEST(ReadWholeAnswer, OneRowPerShape) {
  struct Row {
    const char* name;
    std::string body;
    const char* expect;
  };
  // Several rows pin a decision and not just a copy of a field. Calls sent with index 1 before
  // index 0 come out as a, then b. A "stop" beside calls settles as tool_calls, and "tool_calls"
  // without calls settles as end, with the raw word kept in both. Cached tokens are held to the
  // input: 9 cached of 3 prompt tokens reads 3/3/1/0.
  const std::vector<Row> rows = {
      {"text", completion(R"({"role":"assistant","content":"hi"})"), "text hi\nstop end [stop]"},
      {"empty content gives no block", completion(R"({"role":"assistant","content":""})"), "stop end [stop]"},
      {"content parts",
       completion(R"({"role":"assistant","content":[{"type":"text","text":"a"},{"text":"b"}]})"),
       "text ab\nstop end [stop]"},
      {"refusal text", completion(R"({"role":"assistant","content":null,"refusal":"no"})"),
       "text no\nstop end [stop]"},
      {"reasoning_content first",
       completion(
           R"({"role":"assistant","content":"x","reasoning_content":"think","reasoning_signature":"s1"})"),
       "reasoning think sig=s1\ntext x\nstop end [stop]"},
      {"reasoning named reasoning", completion(R"({"role":"assistant","content":"x","reasoning":"r"})"),
       "reasoning r\ntext x\nstop end [stop]"},
      {"tool calls ordered by index",
       completion(
           R"({"role":"assistant","content":"let me","tool_calls":[{"index":1,"id":"b","type":"function","function":{"name":"g","arguments":"{}"}},{"index":0,"id":"a","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]})",
           R"("finish_reason":"tool_calls")"),
       "text let me\ntool_call id=a name=f {\"x\":1}\ntool_call id=b name=g {}\nstop tool_calls "
       "[tool_calls]"},
      {"arguments sent as a value",
       completion(
           R"({"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":{"k":2}}}]})",
           R"("finish_reason":"tool_calls")"),
       "tool_call id=a name=f {\"k\":2}\nstop tool_calls [tool_calls]"},
      {"stop beside calls is a tool stop",
       completion(R"({"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":""}}]})"),
       "tool_call id=a name=f \nstop tool_calls [stop]"},
      {"tool_calls without calls is an end",
       completion(R"({"role":"assistant","content":"x"})", R"("finish_reason":"tool_calls")"),
       "text x\nstop end [tool_calls]"},
      {"length", completion(R"({"content":"x"})", R"("finish_reason":"length")"),
       "text x\nstop length [length]"},
      {"content_filter", completion(R"({"content":"x"})", R"("finish_reason":"content_filter")"),
       "text x\nstop content_filter [content_filter]"},
      {"matched stop sequence",
       completion(R"({"content":"x"})", R"("finish_reason":"stop","stop_sequence":"END")"),
       "text x\nstop stop_sequence [stop] seq=END"},
      {"unknown reason kept", completion(R"({"content":"x"})", R"("finish_reason":"eaten_by_grue")"),
       "text x\nstop unknown [eaten_by_grue]"},
      {"no reason is an end", completion(R"({"content":"x"})", R"("finish_reason":null)"),
       "text x\nstop end []"},
      {"usage with details",
       completion(
           R"({"content":"x"})", R"("finish_reason":"stop")",
           R"("usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":2}})"),
       "text x\nstop end [stop] usage=10/4/5/2"},
      {"cached past the input is capped",
       completion(
           R"({"content":"x"})", R"("finish_reason":"stop")",
           R"("usage":{"prompt_tokens":3,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":9}})"),
       "text x\nstop end [stop] usage=3/3/1/0"},
  };
  for (const Row& row : rows) {
    // The trace adds the row's name to a failure, since the assertions below share their lines
    // among all rows.
    SCOPED_TRACE(row.name);
    AnswerRead read = read_whole_answer(Json::parse(row.body));
    // This has to be an ASSERT, as the next line dereferences the answer. It also leaves the test
    // at the first unreadable row, so later rows are not run then.
    ASSERT_TRUE(read.answer) << read.error;
    EXPECT_EQ(answer_text(*read.answer), row.expect);
  }
}

// The bodies lack the message in different ways: no choices, an empty list, a choice without a
// message, an array at the top, and a message that is a string. They must all come back as the
// same error and not as an exception.
TEST(ReadWholeAnswer, RefusesAnAnswerWithoutAMessage) {
  for (const char* body : {R"({})", R"({"choices":[]})", R"({"choices":[{"index":0}]})", R"([1])",
                           R"({"choices":[{"message":"text"}]})"}) {
    SCOPED_TRACE(body);
    AnswerRead read = read_whole_answer(nlohmann::json::parse(body));
    EXPECT_FALSE(read.answer);
    EXPECT_EQ(read.error, "the answer has no first choice with a message");
  }
}

// finish is raw JSON, so a real reason has to bring its own quotes, as in R"("stop")". The default
// is the bare null that chunks carry before the last one.
std::string delta_chunk(const std::string& delta, const std::string& finish = "null") {
  return R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta +
         R"(,"finish_reason":)" + finish + "}]}";
}

// Builds one entry of a tool_calls list. Leaving id or name empty drops the member altogether, as
// in a continuation piece: call(0, "", "", "{}") gives {"index":0,"function":{"arguments":"{}"}},
// so the index alone ties it to its call.
std::string call(int index, const std::string& id, const std::string& name, const std::string& arguments) {
  std::string text = R"({"index":)" + std::to_string(index);
  if (!id.empty()) text += R"(,"id":")" + id + R"(","type":"function")";
  text += R"(,"function":{)";
  if (!name.empty()) text += R"("name":")" + name + R"(",)";
  // Dumping through Json quotes and escapes the fragment, so half an object such as {"pa travels
  // as a valid string. The id and name are pasted without escaping and must hold no quotes.
  return text + R"("arguments":)" + Json(arguments).dump() + "}}";
}

// The list may hold several call() results joined by commas, which puts pieces of different calls
// into one chunk.
std::string calls(const std::string& list) { return delta_chunk(R"({"tool_calls":[)" + list + "]}"); }

TEST(AnswerStreamReader, OneRowPerStream) {
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    const char* expect;
  };
  // Look closely at "interleaved calls land in their own blocks": opening block 1 stops block 0,
  // yet arguments that come later for index 0 are still reported as "delta 0", after "stop 0".
  // Whoever consumes these events has to allow for a delta behind its block's stop. Where calls
  // carry no index, an entry without an id continues the latest call and a new id opens the next
  // block.
  const std::vector<Row> rows = {
      {"text only",
       {delta_chunk(R"({"role":"assistant","content":""})"), delta_chunk(R"({"content":"Hel"})"),
        delta_chunk(R"({"content":"lo"})"), delta_chunk(R"({})", R"("stop")")},
       "start 0 text\ndelta 0 Hel\ndelta 0 lo\nstop 0\nfinish end [stop]\n"},
      {"reasoning then text, both names, with a signature",
       {delta_chunk(R"({"reasoning_content":"hm"})"), delta_chunk(R"({"reasoning":", ok"})"),
        delta_chunk(R"({"reasoning_signature":"sig"})"), delta_chunk(R"({"content":"Hi"})"),
        delta_chunk(R"({})", R"("stop")")},
       "start 0 reasoning\ndelta 0 hm\ndelta 0 , ok\nsignature 0 sig\nstop 0\nstart 1 text\ndelta 1 Hi\nstop "
       "1\nfinish end [stop]\n"},
      {"a signature without reasoning is ignored",
       {delta_chunk(R"({"content":"Hi","reasoning_signature":"sig"})"), delta_chunk(R"({})", R"("stop")")},
       "start 0 text\ndelta 0 Hi\nstop 0\nfinish end [stop]\n"},
      {"two parallel calls follow the index, not the id",
       {calls(call(0, "call_a", "read", "")), calls(call(0, "", "", R"({"pa)")),
        calls(call(0, "", "", R"(th":"x"})")), calls(call(1, "call_b", "list", R"({})")),
        delta_chunk(R"({})", R"("tool_calls")")},
       "start 0 tool_call id=call_a name=read\ndelta 0 {\"pa\ndelta 0 th\":\"x\"}\nstop 0\nstart 1 tool_call "
       "id=call_b name=list\ndelta 1 {}\nstop 1\nfinish tool_calls [tool_calls]\n"},
      {"text then a call",
       {delta_chunk(R"({"content":"ok"})"), calls(call(0, "c", "f", "{}")),
        delta_chunk(R"({})", R"("stop")")},
       "start 0 text\ndelta 0 ok\nstop 0\nstart 1 tool_call id=c name=f\ndelta 1 {}\nstop 1\nfinish "
       "tool_calls "
       "[stop]\n"},
      {"interleaved calls land in their own blocks",
       {calls(call(0, "a", "f", "") + "," + call(1, "b", "g", "")), calls(call(0, "", "", "{}")),
        calls(call(1, "", "", "[]")), delta_chunk(R"({})", R"("tool_calls")")},
       "start 0 tool_call id=a name=f\nstop 0\nstart 1 tool_call id=b name=g\ndelta 0 {}\ndelta 1 []\nstop "
       "1\nfinish tool_calls [tool_calls]\n"},
      {"calls without an index: a new id is a new call",
       {delta_chunk(R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{"}}]})"),
        delta_chunk(R"({"tool_calls":[{"function":{"arguments":"}"}}]})"),
        delta_chunk(R"({"tool_calls":[{"id":"b","function":{"name":"g","arguments":"{}"}}]})"),
        delta_chunk(R"({})", R"("tool_calls")")},
       "start 0 tool_call id=a name=f\ndelta 0 {\ndelta 0 }\nstop 0\nstart 1 tool_call id=b name=g\ndelta 1 "
       "{}\nstop 1\nfinish tool_calls [tool_calls]\n"},
      {"usage in a chunk of its own",
       {delta_chunk(R"({"content":"x"})", R"("length")"),
        R"({"choices":[],"usage":{"prompt_tokens":8,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":3}}})"},
       "start 0 text\ndelta 0 x\nstop 0\nfinish length [length] usage=8/3/2/0\n"},
      {"matched stop sequence",
       {delta_chunk(R"({"content":"x"})"),
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop","stop_sequence":"END"}]})"},
       "start 0 text\ndelta 0 x\nstop 0\nfinish stop_sequence [stop] seq=END\n"},
      {"unknown reason kept",
       {delta_chunk(R"({"content":"x"})", R"("weird")")},
       "start 0 text\ndelta 0 x\nstop 0\nfinish unknown [weird]\n"},
      {"no finish reason is an end",
       {delta_chunk(R"({"content":"x"})")},
       "start 0 text\ndelta 0 x\nstop 0\nfinish end []\n"},
      {"empty answer",
       {delta_chunk(R"({"role":"assistant"})"), delta_chunk(R"({})", R"("stop")")},
       "finish end [stop]\n"},
      {"chunks that are not chunks add nothing",
       {R"([1,2])", R"({"choices":"x"})", R"({"choices":[{"delta":7}]})"},
       "finish end []\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The reader keeps state between chunks, such as the open block and the stop reason, so a row
    // needs one of its own.
    AnswerStreamReader reader;
    std::vector<AnswerEvent> events;
    for (const std::string& chunk : row.chunks) {
      auto more = reader.feed(Json::parse(chunk));
      events.insert(events.end(), more.begin(), more.end());
    }
    // finish must be called even after a last chunk with a finish_reason. Usage may follow in a
    // chunk with no choices, and it still has to appear on the finish line. A stream with nothing
    // readable in it still yields "finish end []".
    auto last = reader.finish();
    events.insert(events.end(), last.begin(), last.end());
    EXPECT_EQ(events_text(events), row.expect);
  }
}

// A chunk that carries just the role opens no block, so the reader does not count as started until
// the first content "x" arrives.
TEST(AnswerStreamReader, StartedOnceABlockOpens) {
  AnswerStreamReader reader;
  reader.feed(nlohmann::json::parse(delta_chunk(R"({"role":"assistant"})")));
  EXPECT_FALSE(reader.started());
  reader.feed(nlohmann::json::parse(delta_chunk(R"({"content":"x"})")));
  EXPECT_TRUE(reader.started());
}

}  // namespace
}  // namespace qz::gateway
