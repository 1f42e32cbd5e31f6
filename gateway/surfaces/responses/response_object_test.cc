/*
 * Runs stored answers through response_from_answer and compares the pretty-printed JSON with the
 * expected object kept in the same case file.
 */
#include "surfaces/responses/response_object.h"

#include <gtest/gtest.h>

#include "surfaces/responses/golden_files.h"

namespace qz::gateway::responses {
namespace {

// Each testdata/answers/*.json holds an answer in blocks and the response
// object it becomes.
TEST(ResponseObject, WritesEachGoldenAnswer) {
  const auto files = golden::cases("answers", ".json");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    Json c = Json::parse(golden::read_text(path));
    Answer answer;
    for (const auto& b : c["answer"]["blocks"]) answer.blocks.push_back(golden::block_of(b));
    answer.stop = golden::stop_of(c["answer"].value("stop", std::string("end")));
    answer.stop_text = c["answer"].value("stop_text", std::string("stop"));
    if (c["answer"].contains("usage")) answer.usage = golden::usage_of(c["answer"]["usage"]);
    const Json got = response_from_answer(golden::head_of(c.value("head", Json::object())), answer);
    // In update mode the result replaces only the case's expect field, so its head and answer stay
    // as they were, and nothing is compared.
    if (golden::updating()) {
      c["expect"] = got;
      golden::write_text(path, c.dump(2) + "\n");
      continue;
    }
    EXPECT_EQ(got.dump(2), c["expect"].dump(2));
  }
}

}  // namespace
}  // namespace qz::gateway::responses
