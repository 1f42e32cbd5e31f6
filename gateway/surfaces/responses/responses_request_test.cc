/*
 * Checks how request bodies are read into chats, mostly by golden files that pair a body with its
 * expected result. The golden test flattens each result to JSON through expectation() and either
 * compares it with the file or, in updating mode, writes it back. Two further tests state rules in
 * code: built-in tools are refused by name, and a string input is stored as an item.
 */
#include "surfaces/responses/responses_request.h"

#include <gtest/gtest.h>

#include "surfaces/responses/golden_files.h"

namespace qz::gateway::responses {
namespace {

// A refused request yields its error alone, so a partly filled request does not leak into the
// golden file.
Json expectation(const RequestRead& read) {
  if (read.error) {
    return Json{
        {"error",
         {{"status", read.error->status}, {"param", read.error->param}, {"message", read.error->message}}}};
  }
  const ResponsesRequest& q = read.request;
  Json namespaced = Json::object();
  // Two strings in braces make an array, so an entry reads "crm__find": ["crm", "find"].
  for (const auto& [chat_name, n] : q.namespaced) namespaced[chat_name] = {n.ns, n.name};
  return Json{{"chat", q.chat},
              {"prompt", q.prompt},
              {"stream", q.stream},
              {"store", q.store},
              {"previous_response_id", q.previous_response_id},
              {"custom_tools", q.custom_tools},
              {"namespaced", namespaced},
              {"ignored", q.ignored}};
}

// Each testdata/requests/*.json holds a request body (and the earlier
// conversation's items, when it continues one) and what it maps to.
TEST(ResponsesRequest, MapsEachGoldenCase) {
  const auto files = golden::cases("requests", ".json");
  // Without this, a missing or empty directory would let the loop pass with nothing tested.
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    Json c = Json::parse(golden::read_text(path));
    const Json earlier = c.contains("earlier") ? c["earlier"] : Json::array();
    const Json got = expectation(read_responses_request(c["body"], earlier));
    // An updating run compares nothing, so the rewritten files need to be read through before they
    // are kept.
    if (golden::updating()) {
      c["expect"] = got;
      golden::write_text(path, c.dump(2) + "\n");
      continue;
    }
    // Comparing the dumped text makes the order of keys count too.
    EXPECT_EQ(got.dump(2), c["expect"].dump(2));
  }
}

// Every tool that runs inside OpenAI's own service is refused by name.
TEST(ResponsesRequest, RefusesBuiltInToolsByName) {
  for (const char* tool :
       {"web_search", "web_search_preview", "file_search", "code_interpreter", "computer_use",
        "computer_use_preview", "image_generation", "mcp", "local_shell"}) {
    SCOPED_TRACE(tool);
    // The built-in tool comes second, after a valid function, so the index in the expected param
    // is shown to be the tool's own.
    const Json body = {{"model", "m"},
                       {"input", "hi"},
                       {"tools", Json::array({{{"type", "function"}, {"name", "f"}}, {{"type", tool}}})}};
    const auto read = read_responses_request(body);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->status, 400);
    EXPECT_EQ(read.error->param, "tools[1].type");
    EXPECT_NE(read.error->message.find(std::string("\"") + tool + "\""), std::string::npos);
  }
}

// A string input is kept as the one user message item it stands for.
TEST(ResponsesRequest, KeepsAStringInputAsAnItem) {
  const auto read = read_responses_request(Json{{"model", "m"}, {"input", "hello"}});
  ASSERT_FALSE(read.error);
  EXPECT_EQ(read.request.input_items.dump(),
            R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]}])");
}

}  // namespace
}  // namespace qz::gateway::responses
