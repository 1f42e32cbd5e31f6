/*
 * Checks that token counts outside 0 to kMaxTokenCount are turned into nullopt, with the limit
 * itself still accepted, and that sums clamp instead of wrapping.
 */
#include "base/token_count.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(TokenCount, OnlyPlausibleCountsAreBelieved) {
  const std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> cases[] = {
      {std::nullopt, std::nullopt},
      {0, 0},
      {12, 12},
      {kMaxTokenCount, kMaxTokenCount},
      {kMaxTokenCount + 1, std::nullopt},
      {kMax, std::nullopt},
      {-1, std::nullopt},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(plausible_tokens(given), want);
}

TEST(TokenCount, SumsStopAtTheEnds) {
  EXPECT_EQ(saturating_add(2, 3), 5);
  EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
  EXPECT_EQ(saturating_add(kMax, kMax), kMax);
  // Both operands are negative, so the overflow goes downwards and the sign of b selects the
  // smallest value.
  EXPECT_EQ(saturating_add(-kMax, -kMax), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace qz::gateway
