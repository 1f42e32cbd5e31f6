/*
 * Checks how request rows are counted into fixed-width time buckets, one series per group, and how
 * the window for those buckets is chosen. The tally tests pass their window by hand as start, end
 * and bucket width, so they do not depend on usage_window. Rows go in through add, and finish is
 * then called on the moved tally, which is not used again; the report it returns carries the
 * series and the overall totals.
 */
#include "state/usage_tally.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

constexpr std::int64_t kHour = 3'600'000;

TEST(UsageWindow, EndsWithTheBucketHoldingNowAlignedToTheEpoch) {
  struct Case {
    std::int64_t now, bucket;
    int count;
    std::int64_t from, to;
  };
  // The end is now rounded down to a bucket edge plus one bucket, and the start lies count buckets
  // before it. In the last case 7 * 300'000 + 5 rounds down to 7, so the end is 8 and the start 8
  // - 12 = -4; a start before the epoch is valid.
  const Case cases[] = {
      {10 * kHour, kHour, 24, -13 * kHour, 11 * kHour},  // exactly on an edge: that bucket is the last
      {10 * kHour + 1, kHour, 24, -13 * kHour, 11 * kHour},
      {11 * kHour - 1, kHour, 24, -13 * kHour, 11 * kHour},
      {7 * 300'000 + 5, 300'000, 12, -4 * 300'000, 8 * 300'000},
  };
  for (const auto& c : cases) {
    const auto w = usage_window(c.now, c.bucket, c.count);
    EXPECT_EQ(w.from_ms, c.from) << c.now;
    EXPECT_EQ(w.to_ms, c.to) << c.now;
  }
}

TEST(UsageTally, RowsLandInTheirBucketAndEdgesBelongToTheLaterOne) {
  UsageTally tally({0, 3 * kHour, kHour});
  tally.add("a", -1, true, 10, 1, 1);  // before the window
  tally.add("a", 0, true, 10, 5, 2);   // first edge
  // A token count of -1 means not reported. Added as a plain number it would turn bucket 0's
  // prompt tokens from 5 into 4.
  tally.add("a", kHour - 1, false, 30, -1, -1);
  tally.add("a", kHour, true, 20, 3, 4);      // second bucket's edge
  tally.add("a", 3 * kHour, true, 10, 1, 1);  // the end is outside
  auto report = std::move(tally).finish("all");
  ASSERT_EQ(report.series.size(), 1u);
  const auto& b = report.series[0].buckets;
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].start_ms, 0);
  EXPECT_EQ(b[0].requests, 2);
  EXPECT_EQ(b[0].failures, 1);
  EXPECT_EQ(b[0].prompt_tokens, 5) << "unreported tokens count as none";
  EXPECT_EQ(b[1].requests, 1);
  EXPECT_EQ(b[1].completion_tokens, 4);
  EXPECT_EQ(b[2].requests, 0) << "an empty bucket is there, with zeros";
  EXPECT_EQ(b[2].latency_ms_p95, 0);
  // Rows outside the window are missing from the totals too: five rows went in, and 2 + 1 + 0
  // remain.
  EXPECT_EQ(report.totals.requests, 3);
  EXPECT_EQ(report.totals.failures, 1);
}

TEST(UsageTally, PercentilesAreNearestRank) {
  struct Case {
    std::vector<std::int64_t> latencies;
    std::int64_t p50, p95;
  };
  // The rank is the share of the count, rounded up, with no interpolation. For four values p50
  // takes rank 2 (20) and p95 takes rank 4, from 3.8 (40).
  const Case cases[] = {
      {{7}, 7, 7},
      {{10, 20}, 10, 20},
      {{40, 10, 30, 20}, 20, 40},
      {[] {
         std::vector<std::int64_t> v;
         // Descending order makes the case fail unless latencies are sorted before ranking.
         for (int i = 100; i >= 1; --i) v.push_back(i);
         return v;
       }(),
       50, 95},
  };
  for (const auto& c : cases) {
    UsageTally tally({0, kHour, kHour});
    for (auto l : c.latencies) tally.add("g", 1, true, l, 0, 0);
    auto report = std::move(tally).finish();
    EXPECT_EQ(report.series[0].buckets[0].latency_ms_p50, c.p50) << c.latencies.size();
    EXPECT_EQ(report.series[0].buckets[0].latency_ms_p95, c.p95) << c.latencies.size();
  }
}

TEST(UsageTally, GroupsSortByRequestsAndTheRestFoldIntoOther) {
  // The limit of 3 includes the "other" series, so only two groups keep their names.
  UsageTally tally({0, kHour, kHour}, 3);
  const std::pair<const char*, int> rows[] = {{"b", 2}, {"a", 2}, {"c", 5}, {"d", 1}, {"e", 1}};
  for (const auto& [name, n] : rows) {
    // The latency depends on the group's size, which shows whose rows were merged: "other" pools
    // 20, 20 from b and 10 each from d and e, so its p95 is 20.
    for (int i = 0; i < n; ++i) tally.add(name, 1, true, 10 * n, 1, 0);
  }
  auto report = std::move(tally).finish();
  ASSERT_EQ(report.series.size(), 3u);
  EXPECT_EQ(report.series[0].group, "c");
  EXPECT_EQ(report.series[1].group, "a") << "a tie goes by name";
  EXPECT_EQ(report.series[2].group, "other");
  EXPECT_EQ(report.series[2].buckets[0].requests, 4);
  EXPECT_EQ(report.series[2].buckets[0].latency_ms_p95, 20);
  EXPECT_EQ(report.totals.requests, 11);
}

TEST(UsageTally, NoRowsGiveOneEmptySeriesUnderTheFallbackName) {
  UsageTally tally({0, 2 * kHour, kHour});
  auto report = std::move(tally).finish("all");
  ASSERT_EQ(report.series.size(), 1u);
  EXPECT_EQ(report.series[0].group, "all");
  EXPECT_EQ(report.series[0].buckets.size(), 2u);
}

}  // namespace
}  // namespace qz::gateway
