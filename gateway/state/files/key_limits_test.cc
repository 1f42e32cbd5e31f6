#include "state/files/key_limits.h"

#include <gtest/gtest.h>

#include "base/test_temp_dir.h"

namespace qz::gateway {
namespace {

constexpr std::int64_t kNoon =
    1'800'000'000'000 - 1'800'000'000'000 % 86'400'000 + 43'200'000;  // a UTC noon, ms

AccessKey key_with(std::optional<std::int64_t> rpm, std::optional<std::int64_t> tpd,
                   std::optional<std::int64_t> streams) {
  AccessKey key;
  key.name = "k";
  key.rpm = rpm;
  key.tpd = tpd;
  key.max_streams = streams;
  return key;
}

TEST(KeyLimiter, RequestsPerMinuteSlide) {
  TempDir dir;
  KeyLimiter limiter(dir / "usage.json");
  const auto key = key_with(3, std::nullopt, std::nullopt);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit(key, false, kNoon + i * 10'000).allowed);
  auto refused = limiter.admit(key, false, kNoon + 30'000);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.limit, "rpm");
  EXPECT_EQ(refused.retry_after_seconds, 30);  // the first request leaves the window at +60 s
  EXPECT_NE(refused.message.find("requests per minute"), std::string::npos);
  EXPECT_TRUE(limiter.admit(key, false, kNoon + 60'000).allowed);
  EXPECT_FALSE(limiter.admit(key, false, kNoon + 60'001).allowed);
}

TEST(KeyLimiter, TokensPerDayRenewAtUtcMidnight) {
  TempDir dir;
  KeyLimiter limiter(dir / "usage.json");
  const auto key = key_with(std::nullopt, 100, std::nullopt);
  EXPECT_TRUE(limiter.admit(key, false, kNoon).allowed);
  limiter.record("k", 60, 39, false, kNoon);
  EXPECT_TRUE(limiter.admit(key, false, kNoon + 1).allowed);  // 99 < 100: may start
  limiter.record("k", 1, 5, false, kNoon + 1);
  auto refused = limiter.admit(key, false, kNoon + 2);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.limit, "tpd");
  EXPECT_EQ(refused.retry_after_seconds, 12 * 3600);
  EXPECT_TRUE(limiter.admit(key, false, kNoon + 12 * 3'600'000).allowed);
}

TEST(KeyLimiter, ConcurrentStreams) {
  TempDir dir;
  KeyLimiter limiter(dir / "usage.json");
  const auto key = key_with(std::nullopt, std::nullopt, 2);
  EXPECT_TRUE(limiter.admit(key, true, kNoon).allowed);
  EXPECT_TRUE(limiter.admit(key, true, kNoon).allowed);
  EXPECT_EQ(limiter.admit(key, true, kNoon).limit, "max_streams");
  EXPECT_TRUE(limiter.admit(key, false, kNoon).allowed);  // whole answers are not streams
  limiter.stream_ended("k");
  EXPECT_TRUE(limiter.admit(key, true, kNoon).allowed);
}

TEST(KeyLimiter, UsageKeepsThirtyDaysAndSurvivesARestart) {
  TempDir dir;
  const auto key = key_with(std::nullopt, std::nullopt, std::nullopt);
  {
    KeyLimiter limiter(dir / "usage.json");
    limiter.admit(key, false, kNoon - 40 * 86'400'000LL);
    limiter.admit(key, false, kNoon - 86'400'000LL);
    limiter.record("k", 3, 4, true, kNoon - 86'400'000LL);
    limiter.admit(key, false, kNoon);
    limiter.record("k", 10, 20, false, kNoon);
    auto saved = limiter.save();
    ASSERT_TRUE(saved) << saved.error().message;
  }
  KeyLimiter limiter(dir / "usage.json");
  auto loaded = limiter.load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  const auto usage = limiter.usage_json("k", kNoon);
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

}  // namespace
}  // namespace qz::gateway
