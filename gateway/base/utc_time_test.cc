/*
 * Checks the writer and the reader of UTC times on fixed instants, among them a leap day, a time
 * before the epoch and malformed text.
 */
#include "base/utc_time.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

TEST(Iso8601Utc, WritesTheDateTimeAndMillisecondsInUtc) {
  using namespace std::chrono;
  // The 1969 case lies 500 ms before the epoch: it must come out as the last half second of that
  // year, not as a negative time on the first day of 1970.
  const struct {
    sys_time<milliseconds> when;
    const char* text;
  } cases[] = {
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00.000Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999Z"},
      {sys_days{2000y / 12 / 31} + 12h + 5min + 7s + 42ms, "2000-12-31T12:05:07.042Z"},
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59.500Z"},
      {sys_days{2199y / 3 / 1} + 1ms, "2199-03-01T00:00:00.001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_utc(c.when), c.text);
  // The current time cannot be compared with a fixed text, so only its length is checked.
  EXPECT_EQ(iso8601_utc_now().size(), std::string("2024-05-01T12:00:00.123Z").size());
}

TEST(Iso8601UtcMs, ReadsWhatIso8601UtcWritesAndNothingElse) {
  using namespace std::chrono;
  // A missing fraction or one of another length is accepted and brought to milliseconds; a day
  // that does not exist, a space for the T, a missing Z, a bare dot and hour 25 are not.
  const struct {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"1970-01-01T00:00:01Z", 1000},
      {"2024-02-29T23:59:59.999Z",
       sys_time<milliseconds>(sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms)
           .time_since_epoch()
           .count()},
      {"1970-01-01T00:00:00.5Z", 500},
      {"1970-01-01T00:00:00.123456Z", 123},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01 12:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01T25:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_utc_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace qz::gateway
