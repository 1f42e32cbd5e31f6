/*
 * Turns clock times into fixed-width UTC text and such text back into milliseconds since the
 * epoch. Writing fills a template at fixed offsets; reading checks the separators at those same
 * offsets, then the digits, the ranges and the calendar, and gives nullopt at the first mismatch.
 */
#include "base/utc_time.h"

namespace qz::gateway {

std::string iso8601_utc(std::chrono::system_clock::time_point when) {
  // Written digit by digit: every chat stamps its history row with this.
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, so in_day stays between 0 and 86,399,999 and
  // put never meets a negative value.
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const auto in_day = (floor<milliseconds>(when) - day).count();
  const auto put = [](char* at, long long value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
  };
  // The clock's nanoseconds reach from 1677 to 2262: always four digits.
  const int y = static_cast<int>(date.year());
  char out[] = "0000-00-00T00:00:00.000Z";
  put(out, y, 4);
  put(out + 5, static_cast<unsigned>(date.month()), 2);
  put(out + 8, static_cast<unsigned>(date.day()), 2);
  put(out + 11, in_day / 3600000, 2);
  put(out + 14, in_day / 60000 % 60, 2);
  put(out + 17, in_day / 1000 % 60, 2);
  put(out + 20, in_day % 1000, 3);
  return out;
}

std::string iso8601_utc_now() { return iso8601_utc(std::chrono::system_clock::now()); }

std::optional<std::int64_t> iso8601_utc_ms(std::string_view t) {
  const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  // The length test comes first: it makes the fixed indexes here, and t[19] below, valid to read.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
  const auto h = digits(11, 2), mi = digits(14, 2), sec = digits(17, 2);
  // Second 60 is let through for a leap second; 23:59:60 gives the same count as the following
  // midnight.
  if (!y || !mo || !d || !h || !mi || !sec || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  int ms = 0;
  std::size_t at = 19;
  if (t[at] == '.') {
    std::size_t n = 0;
    for (++at; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, ++n) {
      // Digits past the third are checked but cut off, not rounded; a shorter fraction is padded
      // below, so .5 becomes 500.
      if (n < 3) ms = ms * 10 + (t[at] - '0');
    }
    if (n == 0) return std::nullopt;
    for (; n < 3; ++n) ms *= 10;
  }
  if (at + 1 != t.size() || t[at] != 'Z') return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Rejects days the month does not have, such as 30 February.
  if (!date.ok()) return std::nullopt;
  const auto days_since = sys_days{date}.time_since_epoch().count();
  return ((static_cast<std::int64_t>(days_since) * 24 + *h) * 60 + *mi) * 60'000 +
         static_cast<std::int64_t>(*sec) * 1000 + ms;
}

std::int64_t epoch_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qz::gateway
