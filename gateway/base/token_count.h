// Token counts as upstreams report them, made safe to add up: a count no
// model could have used is the upstream's error, and sums stop at the
// largest value instead of wrapping, so a spent budget stays spent.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace qz::gateway {

// Above this a count is not believed: no answer holds 2^53 tokens, and
// JSON readers lose whole numbers past it.
constexpr std::int64_t kMaxTokenCount = std::int64_t{1} << 53;

// The count when it is one to believe; nullopt when absent, negative or
// past kMaxTokenCount.
constexpr std::optional<std::int64_t> plausible_tokens(std::optional<std::int64_t> count) {
  if (!count || *count < 0 || *count > kMaxTokenCount) return std::nullopt;
  return count;
}

constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace qz::gateway
