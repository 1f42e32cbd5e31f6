// Random ids for answers and tool calls: they tell answers apart and are
// no secrets, so a fast per-thread generator serves.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace qz::gateway {

// prefix, then `digits` random lower-case hex digits.
inline std::string random_hex_id(std::string_view prefix, int digits) {
  thread_local std::mt19937_64 random(std::random_device{}());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(prefix);
  id.reserve(prefix.size() + static_cast<std::size_t>(digits));
  std::uint64_t bits = 0;
  for (int i = 0; i < digits; ++i) {
    // Sixteen digits from each draw rather than one.
    if (i % 16 == 0) bits = random();
    id += kHex[bits & 15];
    bits >>= 4;
  }
  return id;
}

}  // namespace qz::gateway
