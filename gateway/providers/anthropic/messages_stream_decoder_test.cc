/*
 * Replays stored event streams through the decoder and compares the outcome with golden files,
 * then checks the cap on one event's size. For the golden files, a helper feeds the wire text in
 * pieces of a chosen size, ends the body and renders the events as lines of text, so runs with
 * different pieces compare as plain strings.
 */
#include "providers/anthropic/messages_stream_decoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/golden_file.h"

namespace qz::gateway::anthropic_provider {
namespace {

const std::filesystem::path kTestdata = std::filesystem::path(__FILE__).parent_path() / "testdata" / "stream";

std::string render(const std::vector<DecodedEvent>& events) {
  std::string text;
  for (const DecodedEvent& event : events) {
    switch (event.kind) {
      case DecodedEvent::Kind::chunk:
        text += event.chunk.dump() + "\n";
        break;
      case DecodedEvent::Kind::done:
        text += "DONE\n";
        break;
      case DecodedEvent::Kind::error:
        text += "ERROR " + event.error + "\n";
        break;
    }
  }
  return text;
}

std::string decode(const std::string& wire, std::size_t piece) {
  MessagesStreamDecoder decoder;
  std::vector<DecodedEvent> events;
  // substr shortens the last piece to what is left. piece must not be 0, or the loop would not
  // advance.
  for (std::size_t at = 0; at < wire.size(); at += piece) decoder.feed(wire.substr(at, piece), events);
  decoder.finish(events);
  return render(events);
}

// Anthropic's event streams into canonical chunks. Each is read whole and
// again one byte at a time: the pieces the bytes arrive in change nothing.
TEST(MessagesStreamDecoder, GoldenFiles) {
  expect_goldens(kTestdata, ".sse", ".chunks.jsonl", [](const std::string& wire) {
    // One more than the size, so that even an empty file gives a step above 0.
    std::string whole = decode(wire, wire.size() + 1);
    EXPECT_EQ(decode(wire, 1), whole);
    return whole;
  });
}

TEST(MessagesStreamDecoder, AnEndlessEventIsCutOff) {
  MessagesStreamDecoder decoder;
  std::vector<DecodedEvent> events;
  // No newline, so the pieces run on as one unfinished line. Four of them make 4 * 1048582 =
  // 4194328 bytes, just past kMaxEvent's 4194304.
  std::string piece = "data: " + std::string(1024 * 1024, 'x');
  for (int i = 0; i < 5 && events.empty(); ++i) decoder.feed(piece, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error, "the upstream sent an event larger than the gateway takes");
}

}  // namespace
}  // namespace qz::gateway::anthropic_provider
