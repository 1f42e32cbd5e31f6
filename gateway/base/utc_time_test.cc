#include "base/utc_time.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

TEST(Iso8601Utc, WritesTheDateTimeAndMillisecondsInUtc) {
  using namespace std::chrono;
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
  EXPECT_EQ(iso8601_utc_now().size(), std::string("2024-05-01T12:00:00.123Z").size());
}

}  // namespace
}  // namespace qz::gateway
