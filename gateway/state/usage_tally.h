// Usage over time: history rows summed into fixed, UTC-aligned buckets per
// group, with latency percentiles per bucket. Fed one row at a time, so the
// rows themselves are never held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qz::gateway {

struct UsageBucket {
  std::int64_t start_ms = 0;
  std::int64_t requests = 0;
  std::int64_t failures = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t latency_ms_p50 = 0;  // 0 in a bucket without requests
  std::int64_t latency_ms_p95 = 0;
};

struct UsageSeries {
  std::string group;
  std::vector<UsageBucket> buckets;  // every bucket of the range, oldest first
};

struct UsageReport {
  std::int64_t from_ms = 0;  // start of the first bucket
  std::int64_t to_ms = 0;    // end of the last bucket (exclusive)
  std::int64_t bucket_ms = 0;
  std::vector<UsageSeries> series;  // most requests first
  UsageBucket totals;               // start_ms and latencies unused
};

// The window of `buckets` buckets of `bucket_ms` whose last one holds `now_ms`.
struct UsageWindow {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::int64_t bucket_ms = 0;
};
UsageWindow usage_window(std::int64_t now_ms, std::int64_t bucket_ms, int buckets);

class UsageTally {
 public:
  // Groups beyond `max_groups` (by requests) are folded into one named
  // "other", so an answer stays bounded whatever the history holds.
  UsageTally(UsageWindow window, std::size_t max_groups = 100);

  // A row outside the window is ignored. Tokens < 0 mean "not reported".
  void add(std::string_view group, std::int64_t at_ms, bool success, std::int64_t latency_ms,
           std::int64_t prompt_tokens, std::int64_t completion_tokens);

  // `fallback_group` names the one series when no row came (e.g. "all");
  // without it, no row gives no series.
  UsageReport finish(const std::string& fallback_group = "") &&;

 private:
  struct Cell {
    std::int64_t requests = 0, failures = 0, prompt = 0, completion = 0;
    std::vector<std::int64_t> latencies;
  };
  struct Group {
    std::string name;
    std::int64_t requests = 0;
    std::vector<Cell> cells;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  UsageWindow window_;
  std::size_t buckets_;
  std::size_t max_groups_;
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
  std::string last_name_;  // rows come in runs of one group more often than not
  std::size_t last_index_ = 0;
};

}  // namespace qz::gateway
