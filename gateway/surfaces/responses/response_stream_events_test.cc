/*
 * Checks the event text of streamed answers against golden files, and its numbering on a short
 * answer built by hand. For the golden cases event_of() turns each JSON step into an AnswerEvent.
 * The steps go through begin(), feed() and, where a case has one, fail(), and the joined text is
 * compared.
 */
#include "surfaces/responses/response_stream_events.h"

#include <gtest/gtest.h>

#include "surfaces/responses/golden_files.h"

namespace qz::gateway::responses {
namespace {

AnswerEvent event_of(const Json& j) {
  AnswerEvent e;
  const std::string kind = j.at("kind").get<std::string>();
  // A kind not listed here becomes a block_delta, so a misspelt kind in a case file is not
  // reported as such.
  e.kind = kind == "block_start"  ? AnswerEvent::Kind::block_start
           : kind == "block_stop" ? AnswerEvent::Kind::block_stop
           : kind == "signature"  ? AnswerEvent::Kind::signature
           : kind == "finish"     ? AnswerEvent::Kind::finish
                                  : AnswerEvent::Kind::block_delta;
  e.index = j.value("index", 0);
  if (j.contains("block")) e.block = golden::block_of(j["block"]);
  e.delta = j.value("delta", std::string());
  e.stop = golden::stop_of(j.value("stop", std::string("end")));
  e.stop_text = j.value("stop_text", std::string("stop"));
  if (j.contains("usage")) e.usage = golden::usage_of(j["usage"]);
  return e;
}

// Each testdata/streams/NAME.events.json holds the block events of one
// answer (and a failure after them, when it broke off); NAME.golden.txt
// is the event stream a client gets for them.
TEST(ResponseStreamEvents, WritesEachGoldenStream) {
  const auto files = golden::cases("streams", ".events.json");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const Json c = Json::parse(golden::read_text(path));
    ResponseStreamEvents stream(golden::head_of(c.value("head", Json::object())));
    std::string got = stream.begin();
    for (const auto& e : c["events"]) got += stream.feed(event_of(e));
    if (c.contains("fail")) got += stream.fail(c["fail"].get<std::string>());
    // Whatever the answer, exactly one terminal event ends it.
    EXPECT_TRUE(stream.ended());
    // A second end must add nothing, whether the first came from a finish event or from fail().
    EXPECT_EQ(stream.fail("again"), "");
    auto golden_path = path;
    // The 12 characters cut off are ".events.json", so "call.events.json" becomes
    // "call.golden.txt".
    golden_path.replace_filename(path.filename().string().substr(0, path.filename().string().size() - 12) +
                                 ".golden.txt");
    if (golden::updating()) {
      golden::write_text(golden_path, got);
      continue;
    }
    EXPECT_EQ(got, golden::read_text(golden_path));
  }
}

// Sequence numbers rise by one from zero across the whole stream.
TEST(ResponseStreamEvents, NumbersEveryEventInOrder) {
  ResponseStreamEvents stream(golden::head_of(Json::object()));
  std::string text = stream.begin();
  AnswerEvent start;
  start.kind = AnswerEvent::Kind::block_start;
  start.block.kind = AnswerBlockKind::text;
  text += stream.feed(start);
  AnswerEvent delta;
  // The kind is left at its default, which must be block_delta for the count below to hold.
  delta.delta = "hi";
  text += stream.feed(delta);
  AnswerEvent finish;
  finish.kind = AnswerEvent::Kind::finish;
  text += stream.feed(finish);
  std::int64_t expected = 0;
  for (std::size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 1)) {
    const auto end = text.find('\n', at);
    // The 6 skips "data: " itself; the JSON runs up to the line break.
    EXPECT_EQ(Json::parse(text.substr(at + 6, end - at - 6))["sequence_number"], expected++);
  }
  // Two events from begin(), two for the opened text, one delta, three that close the text and one
  // terminal event: 2 + 2 + 1 + 3 + 1 = 9.
  EXPECT_EQ(expected, 9);
}

}  // namespace
}  // namespace qz::gateway::responses
