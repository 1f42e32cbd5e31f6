/*
 * Sums rows into per-group, per-bucket cells and turns them into a report. usage_window() fixes
 * the aligned range, add() files each row under its group and bucket, and finish() ranks the
 * groups, folds the surplus and computes percentiles. Latencies are kept one by one until then, so
 * memory grows with the rows counted. finish() consumes the tally and must be the last call.
 */
#include "state/usage_tally.h"

#include <algorithm>

namespace qz::gateway {

namespace {

// The nearest-rank percentile of `values` (reordered in place).
std::int64_t percentile(std::vector<std::int64_t>& values, int percent) {
  if (values.empty()) return 0;
  // Rounds up: 20 values at 95 percent give (1900 + 99) / 100 = 19, the 19th smallest, at index
  // 18.
  const std::size_t rank = (values.size() * static_cast<std::size_t>(percent) + 99) / 100;
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(rank == 0 ? 0 : rank - 1);
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

}  // namespace

UsageWindow usage_window(std::int64_t now_ms, std::int64_t bucket_ms, int buckets) {
  // The double modulo keeps the remainder non-negative for times before the epoch. With 60,000 ms
  // buckets, 125,000 starts at 120,000 and -5,000 at -60,000.
  const std::int64_t last_start = now_ms - (now_ms % bucket_ms + bucket_ms) % bucket_ms;
  return {last_start - (buckets - 1) * bucket_ms, last_start + bucket_ms, bucket_ms};
}

UsageTally::UsageTally(UsageWindow window, std::size_t max_groups)
    : window_(window),
      buckets_(static_cast<std::size_t>((window.to_ms - window.from_ms) / window.bucket_ms)),
      max_groups_(std::max<std::size_t>(max_groups, 1)) {}

void UsageTally::add(std::string_view group, std::int64_t at_ms, bool success, std::int64_t latency_ms,
                     std::int64_t prompt_tokens, std::int64_t completion_tokens) {
  if (at_ms < window_.from_ms || at_ms >= window_.to_ms) return;
  std::size_t gi = last_index_;
  // Rows of the same group in a row skip the lookup. The empty test is needed because last_name_
  // starts out empty and would match an empty group name.
  if (groups_.empty() || group != last_name_) {
    auto it = index_.find(group);
    if (it == index_.end()) {
      // The index holds positions rather than pointers, which growth of groups_ would invalidate.
      it = index_.emplace(std::string(group), groups_.size()).first;
      groups_.push_back({std::string(group), 0, std::vector<Cell>(buckets_)});
    }
    gi = it->second;
    last_name_.assign(group);
    last_index_ = gi;
  }
  Group& g = groups_[gi];
  Cell& c = g.cells[static_cast<std::size_t>((at_ms - window_.from_ms) / window_.bucket_ms)];
  ++g.requests;
  ++c.requests;
  if (!success) ++c.failures;
  if (prompt_tokens > 0) c.prompt += prompt_tokens;
  if (completion_tokens > 0) c.completion += completion_tokens;
  c.latencies.push_back(latency_ms);
}

UsageReport UsageTally::finish(const std::string& fallback_group) && {
  std::sort(groups_.begin(), groups_.end(), [](const Group& a, const Group& b) {
    // Ties go by name, so equal counts always come out in the same order.
    return a.requests != b.requests ? a.requests > b.requests : a.name < b.name;
  });
  if (groups_.size() > max_groups_) {
    Group other{"other", 0, std::vector<Cell>(buckets_)};
    // With a limit of 3 and 5 groups, the first 2 stay and the other 3 are merged. The merged
    // group goes last, whatever its count.
    for (std::size_t i = max_groups_ - 1; i < groups_.size(); ++i) {
      other.requests += groups_[i].requests;
      for (std::size_t b = 0; b < buckets_; ++b) {
        Cell& into = other.cells[b];
        Cell& from = groups_[i].cells[b];
        into.requests += from.requests;
        into.failures += from.failures;
        into.prompt += from.prompt;
        into.completion += from.completion;
        // The raw latencies are joined because percentiles cannot be merged from finished
        // percentiles.
        into.latencies.insert(into.latencies.end(), from.latencies.begin(), from.latencies.end());
      }
    }
    groups_.resize(max_groups_ - 1);
    groups_.push_back(std::move(other));
  }
  if (groups_.empty() && !fallback_group.empty())
    groups_.push_back({fallback_group, 0, std::vector<Cell>(buckets_)});

  UsageReport report;
  report.from_ms = window_.from_ms;
  report.to_ms = window_.to_ms;
  report.bucket_ms = window_.bucket_ms;
  for (Group& g : groups_) {
    UsageSeries series{std::move(g.name), {}};
    series.buckets.reserve(buckets_);
    for (std::size_t b = 0; b < buckets_; ++b) {
      Cell& c = g.cells[b];
      UsageBucket out;
      out.start_ms = window_.from_ms + static_cast<std::int64_t>(b) * window_.bucket_ms;
      out.requests = c.requests;
      out.failures = c.failures;
      out.prompt_tokens = c.prompt;
      out.completion_tokens = c.completion;
      // Each call may reorder the latencies, which does not matter to the next since it selects
      // afresh.
      out.latency_ms_p50 = percentile(c.latencies, 50);
      out.latency_ms_p95 = percentile(c.latencies, 95);
      report.totals.requests += c.requests;
      report.totals.failures += c.failures;
      report.totals.prompt_tokens += c.prompt;
      report.totals.completion_tokens += c.completion;
      series.buckets.push_back(out);
    }
    report.series.push_back(std::move(series));
  }
  return report;
}

}  // namespace qz::gateway
