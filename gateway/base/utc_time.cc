#include "base/utc_time.h"

namespace qz::gateway {

std::string iso8601_utc(std::chrono::system_clock::time_point when) {
  // Written digit by digit: every chat stamps its history row with this.
  using namespace std::chrono;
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

std::int64_t epoch_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qz::gateway
