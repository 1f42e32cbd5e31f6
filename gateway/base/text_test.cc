// The shared text helpers (common/text.h) as the gateway relies on them.
#include "common/text.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(Utf8, LengthCountsCodePoints) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("abc"), 3u);
  EXPECT_EQ(utf8_length("\u00e4\u00f6\u00fc"), 3u);
  EXPECT_EQ(utf8_length("\U0001F600x"), 2u);
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA4"));
}

TEST(Lower, FoldsAsciiOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"HTTPS", "https"},
      {"[::FFFF:7F00:1]", "[::ffff:7f00:1]"},
      {"\u00c4RGER", "\u00c4rger"},  // bytes past ASCII stay as they are
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qz
