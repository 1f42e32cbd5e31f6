/*
 * Exercises KeyLimiter through its public calls, with the clock passed in as a number so that no
 * test waits. Most cases admit and settle requests for one key at chosen moments around a fixed
 * noon and check the decision or the usage report. The restart and old-format cases go through a
 * real file in a temporary directory, with a second limiter reading what the first one saved.
 */
#include "state/files/key_limits.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "base/test_temp_dir.h"

namespace qz::gateway {
namespace {

// The start of the UTC day plus 12 hours, which gives 1'800'014'400'000. Noon leaves room on both
// sides: offsets of seconds stay within the day, and midnight is exactly 12 hours off.
constexpr std::int64_t kNoon =
    1'800'000'000'000 - 1'800'000'000'000 % 86'400'000 + 43'200'000;  // a UTC noon, ms

// The id is fixed because the tests pass "id-k" straight to settle() and stream_ended(). An absent
// limit is not checked.
AccessKey key_with(std::optional<std::int64_t> rpm, std::optional<std::int64_t> tpd,
                   std::optional<std::int64_t> streams) {
  AccessKey key;
  key.name = "k";
  key.id = "id-k";
  key.rpm = rpm;
  key.tpd = tpd;
  key.max_streams = streams;
  return key;
}

// Admissions at 0, 10 and 20 s fill the limit of 3.
TEST(KeyLimiter, RequestsPerMinuteSlide) {
  TempDir dir;
  KeyLimiter limiter(dir / "usage.json");
  const auto key = key_with(3, std::nullopt, std::nullopt);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit(key, false, 0, kNoon + i * 10'000).allowed);
  auto refused = limiter.admit(key, false, 0, kNoon + 30'000);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.limit, "rpm");
  EXPECT_EQ(refused.retry_after_seconds, 30);  // the first request leaves the window at +60 s
  EXPECT_NE(refused.message.find("requests per minute"), std::string::npos);
  // At exactly 60 s the first admission drops out and this one takes its place. The window then
  // holds 10, 20 and 60 s, so the next try, 1 ms later, is refused until 70 s.
  EXPECT_TRUE(limiter.admit(key, false, 0, kNoon + 60'000).allowed);
  EXPECT_FALSE(limiter.admit(key, false, 0, kNoon + 60'001).allowed);
}

// Usage goes from 0 to 99 and then to 105 against a budget of 100. The budget is checked at
// admission, so the last request to start may take the total past it.
TEST(KeyLimiter, TokensPerDayRenewAtUtcMidnight) {
  TempDir dir;
  KeyLimiter limiter(dir / "usage.json");
  const auto key = key_with(std::nullopt, 100, std::nullopt);
  EXPECT_TRUE(limiter.admit(key, false, 0, kNoon).allowed);
  limiter.settle("id-k", 0, 60, 39, false, kNoon);
  EXPECT_TRUE(limiter.admit(key, false, 0, kNoon + 1).allowed);  // 99 < 100: may start
  limiter.settle("id-k", 0, 1, 5, false, kNoon + 1);
  auto refused = limiter.admit(key, false, 0, kNoon + 2);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.limit, "tpd");
  EXPECT_EQ(refused.retry_after_seconds, 12 * 3600);
  EXPECT_TRUE(limiter.admit(key, false, 0, kNoon + 12 * 3'600'000).allowed);
}

// The limit holds for open streams alone: an ended stream makes room for the next one at the same
// instant.
TEST(KeyLimiter, ConcurrentStreams) {
  TempDir dir;
  KeyLimiter limiter(dir / "usage.json");
  const auto key = key_with(std::nullopt, std::nullopt, 2);
  EXPECT_TRUE(limiter.admit(key, true, 0, kNoon).allowed);
  EXPECT_TRUE(limiter.admit(key, true, 0, kNoon).allowed);
  EXPECT_EQ(limiter.admit(key, true, 0, kNoon).limit, "max_streams");
  EXPECT_TRUE(limiter.admit(key, false, 0, kNoon).allowed);  // whole answers are not streams
  limiter.stream_ended("id-k");
  EXPECT_TRUE(limiter.admit(key, true, 0, kNoon).allowed);
}

// The inner scope ends the first limiter, so the second can know the usage only from the file.
TEST(KeyLimiter, UsageKeepsThirtyDaysAndSurvivesARestart) {
  TempDir dir;
  const auto key = key_with(std::nullopt, std::nullopt, std::nullopt);
  {
    KeyLimiter limiter(dir / "usage.json");
    // Dropped by the next admission: seen from yesterday, the oldest day kept is 30 days before
    // kNoon, and this one is 40 days before it.
    limiter.admit(key, false, 0, kNoon - 40 * 86'400'000LL);
    limiter.admit(key, false, 0, kNoon - 86'400'000LL);
    limiter.settle("id-k", 0, 3, 4, true, kNoon - 86'400'000LL);
    limiter.admit(key, false, 0, kNoon);
    limiter.settle("id-k", 0, 10, 20, false, kNoon);
    auto saved = limiter.save();
    ASSERT_TRUE(saved) << saved.error().message;
  }
  KeyLimiter limiter(dir / "usage.json");
  auto loaded = limiter.load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  const auto usage = limiter.usage_json(key, kNoon);
  ASSERT_EQ(usage["days"].size(), 30u);
  EXPECT_EQ(usage["days"][0]["date"], utc_day(kNoon / 1000));
  EXPECT_EQ(usage["days"][0]["requests"], 1);
  EXPECT_EQ(usage["days"][0]["prompt_tokens"], 10);
  EXPECT_EQ(usage["days"][0]["completion_tokens"], 20);
  EXPECT_EQ(usage["days"][1]["failures"], 1);
  std::int64_t total = 0;
  for (const auto& d : usage["days"]) total += d["requests"].get<std::int64_t>();
  EXPECT_EQ(total, 2);  // the one 40 days ago is gone
}

TEST(KeyLimiter, RequestsInFlightHoldTheirReservation) {
  TempDir dir;
  KeyLimiter limiter(dir / "usage.json");
  const auto key = key_with(std::nullopt, 100, std::nullopt);
  // Parallel requests: the first reserves more than the budget, so the
  // others wait for it to settle instead of all spending the same 100.
  const auto first = limiter.admit(key, false, 4096, kNoon);
  ASSERT_TRUE(first.allowed);
  EXPECT_EQ(first.reserved, 4096);
  const auto second = limiter.admit(key, false, 4096, kNoon);
  EXPECT_FALSE(second.allowed);
  EXPECT_EQ(second.limit, "tpd");
  EXPECT_EQ(second.retry_after_seconds, 1);  // free again once the first ends
  limiter.settle("id-k", first.reserved, 30, 10, false, kNoon);
  // Small reservations fit side by side while the budget lasts.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit(key, false, 20, kNoon).allowed) << i;
  // The three admissions above saw 40, 60 and 80 tokens spent; this one sees 100 and is refused.
  EXPECT_FALSE(limiter.admit(key, false, 20, kNoon).allowed);  // 40 used + 60 reserved
  // Settled without token counts, as for requests that failed: the 60 reserved tokens come free,
  // usage stays at 40 and each one adds a failure.
  for (int i = 0; i < 3; ++i) limiter.settle("id-k", 20, std::nullopt, std::nullopt, true, kNoon);
  EXPECT_TRUE(limiter.admit(key, false, 20, kNoon).allowed);
  const auto usage = limiter.usage_json(key, kNoon);
  EXPECT_EQ(usage["days"][0]["prompt_tokens"], 30);
  EXPECT_EQ(usage["days"][0]["failures"], 3);
}

// Covers both ways a huge number can come in, as reported usage and as a reservation. A sum that
// wrapped to a negative value would look like an unspent budget.
TEST(KeyLimiter, AbsurdCountsNeitherWrapNorReopenASpentBudget) {
  TempDir dir;
  KeyLimiter limiter(dir / "usage.json");
  const auto key = key_with(std::nullopt, 100, std::nullopt);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(limiter.admit(key, false, 0, kNoon).allowed);
  limiter.settle("id-k", 0, kMax, kMax, false, kNoon);  // not believed: not counted
  ASSERT_TRUE(limiter.admit(key, false, 0, kNoon).allowed);
  for (int i = 0; i < 4; ++i)
    limiter.settle("id-k", 0, std::int64_t{1} << 53, std::int64_t{1} << 53, false, kNoon);
  const auto usage = limiter.usage_json(key, kNoon);
  EXPECT_GT(usage["days"][0]["prompt_tokens"].get<std::int64_t>(), 0);
  EXPECT_FALSE(limiter.admit(key, false, kMax, kNoon).allowed);
  EXPECT_FALSE(limiter.admit(key, false, 0, kNoon + 1).allowed);
}

TEST(KeyLimiter, StateBelongsToTheKeyNotItsName) {
  TempDir dir;
  KeyLimiter limiter(dir / "usage.json");
  auto old_key = key_with(1, 10, std::nullopt);
  ASSERT_TRUE(limiter.admit(old_key, false, 0, kNoon).allowed);
  limiter.settle(old_key.id, 0, 10, 0, false, kNoon);
  // Revoked, and a new key made under the same name.
  auto new_key = old_key;
  // Only the id differs. The old key has used up both its single request per minute and its 10
  // tokens, so the admission below shows that neither was passed on.
  new_key.id = "id-new";
  EXPECT_TRUE(limiter.admit(new_key, false, 0, kNoon).allowed);
  EXPECT_EQ(limiter.usage_json(new_key, kNoon)["days"][0]["requests"], 1);
  EXPECT_EQ(limiter.usage_json(new_key, kNoon)["days"][0]["prompt_tokens"], 0);
}

// The file written here has no version, which marks it as the earlier form. "k" is mapped to an id
// and kept; "gone" maps to nothing and is left out.
TEST(KeyLimiter, AFileKeptByNameGoesToTheKeyOfThatName) {
  TempDir dir;
  const auto day = utc_day(kNoon / 1000);
  {
    std::ofstream out(dir / "usage.json");
    out << R"({"keys": {"k": {")" << day
        << R"(": {"requests": 2, "prompt_tokens": 7, "completion_tokens": 3, "failures": 1}},)"
        << R"( "gone": {")" << day << R"(": {"requests": 5}}}})";
  }
  const auto key = key_with(std::nullopt, std::nullopt, std::nullopt);
  {
    KeyLimiter limiter(dir / "usage.json");
    ASSERT_TRUE(limiter.load([](const std::string& name) -> std::optional<std::string> {
      if (name == "k") return "id-k";
      return std::nullopt;
    }));
    const auto usage = limiter.usage_json(key, kNoon);
    EXPECT_EQ(usage["days"][0]["requests"], 2);
    EXPECT_EQ(usage["days"][0]["completion_tokens"], 3);
    ASSERT_TRUE(limiter.save());  // written in the new form
  }
  KeyLimiter limiter(dir / "usage.json");
  // Loaded without a name lookup, which would skip every entry of the old form. Finding the 7
  // tokens proves that the file was rewritten by id.
  ASSERT_TRUE(limiter.load());
  EXPECT_EQ(limiter.usage_json(key, kNoon)["days"][0]["prompt_tokens"], 7);
}

}  // namespace
}  // namespace qz::gateway
