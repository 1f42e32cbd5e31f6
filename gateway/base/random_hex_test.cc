#include "base/random_hex.h"

#include <gtest/gtest.h>

#include <set>

namespace qz::gateway {
namespace {

TEST(RandomHexId, PrefixThenHexDigitsAllOfWhichVary) {
  std::set<std::string> ids;
  // Per position, the digits seen over the ids: past the sixteenth digit
  // each comes from a second draw, which must vary too.
  std::vector<std::set<char>> seen(24);
  for (int i = 0; i < 200; ++i) {
    const auto id = random_hex_id("chatcmpl-", 24);
    ASSERT_EQ(id.size(), 33u);
    ASSERT_EQ(id.substr(0, 9), "chatcmpl-");
    for (std::size_t k = 0; k < 24; ++k) {
      const char c = id[9 + k];
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
      seen[k].insert(c);
    }
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
  for (std::size_t k = 0; k < 24; ++k) EXPECT_GT(seen[k].size(), 8u) << "digit " << k;
  EXPECT_EQ(random_hex_id("call_", 0), "call_");
}

}  // namespace
}  // namespace qz::gateway
