/*
 * Holds append_json_string to the full serializer's output, for texts copied straight through and
 * for those that need escaping or replacement.
 */
#include "base/json/json_string.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

TEST(JsonString, WritesWhatTheFullSerializerWrites) {
  const std::string cases[] = {
      "",
      "gpt-4o",
      "chatcmpl-1a2b",
      "say \"hi\"",
      "back\\slash",
      "tab\there\nnewline\r\x01\x1f",
      "del\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "bad \xff byte",
      "cut \xe2\x82",
      "over\xc0\xaflong",
      "a/b:c q4_K_M",
  };
  for (const auto& text : cases) {
    // Starting from "x" shows that the text is appended and earlier content kept.
    std::string out = "x";
    append_json_string(out, text);
    EXPECT_EQ(out, "x" + Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)) << text;
  }
}

}  // namespace
}  // namespace qz::gateway
