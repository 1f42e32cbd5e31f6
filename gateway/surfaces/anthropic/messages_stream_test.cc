#include "surfaces/anthropic/messages_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "base/golden_file.h"

namespace qz::gateway::anthropic {
namespace {

const std::filesystem::path kTestdata = std::filesystem::path(__FILE__).parent_path() / "testdata" / "stream";

// A stream script: one chat.completion.chunk a line, "PING" for a keep-alive
// while the upstream is silent, "FAIL text" for a failure after the start.
// The reader's finish follows the last line unless the script failed.
std::string play(const std::string& script) {
  AnswerStreamReader reader;
  MessageStreamWriter writer("claude-sonnet-4-5", "msg_0123");
  std::string out;
  std::istringstream lines(script);
  std::string line;
  bool failed = false;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line == "PING") {
      out += MessageStreamWriter::ping();
    } else if (line.starts_with("FAIL ")) {
      out += writer.fail(502, line.substr(5));
      failed = true;
    } else {
      out += writer.write(reader.feed(Json::parse(line)));
    }
  }
  if (!failed) out += writer.write(reader.finish());
  return out;
}

TEST(MessageStreamWriter, GoldenEventSequences) {
  expect_goldens(kTestdata, ".chunks.jsonl", ".events.txt", play);
}

TEST(MessageStreamWriter, NothingAfterTheEnd) {
  MessageStreamWriter writer("m", "msg_1");
  AnswerStreamReader reader;
  EXPECT_FALSE(writer.started());
  std::string text = writer.write(reader.finish());
  EXPECT_TRUE(text.starts_with("event: message_start\n"));
  EXPECT_TRUE(writer.ended());
  EXPECT_EQ(writer.fail(502, "late"), "");
}

}  // namespace
}  // namespace qz::gateway::anthropic
