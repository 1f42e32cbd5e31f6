// Per-key limits and usage: requests per minute (a sliding 60 s window),
// tokens per UTC day (prompt plus completion, as the upstreams report them)
// and concurrent streams; and per-day usage for the last 30 days.
//
// Counters live in memory and are exact for one gateway process; save()
// writes them to the data directory (the service does so at least once a
// minute) and load() brings them back after a restart. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/json/json.h"
#include "base/utc_time.h"
#include "common/result.h"
#include "state/files/access_keys.h"
#include "state/key_usage.h"

namespace qz::gateway {

constexpr int kUsageDays = 30;

struct KeyDayUsage {
  std::int64_t requests = 0, prompt_tokens = 0, completion_tokens = 0, failures = 0;
};

// "YYYY-MM-DD" of a UTC time.
std::string utc_day(std::int64_t epoch_seconds);

class KeyLimiter final : public KeyUsage {
 public:
  explicit KeyLimiter(std::filesystem::path file);

  // Counts a request that is let through (and, for a stream, holds one of
  // its stream slots until stream_ended).
  Decision admit(const AccessKey& key, bool stream, std::int64_t now_ms) override;
  void stream_ended(const std::string& name) override;
  // After each answer: the upstream's reported usage (negative: unknown).
  void record(const std::string& name, std::int64_t prompt_tokens, std::int64_t completion_tokens,
              bool failed, std::int64_t now_ms) override;

  // {"name", "days": [{"date", "requests", "prompt_tokens", "completion_tokens", "failures"}]},
  // newest first, for the last 30 days.
  Json usage_json(const std::string& name, std::int64_t now_ms) const override;
  void forget(const std::string& name) override;

  Result<void> load();
  Result<void> save() override;

 private:
  struct KeyState {
    std::deque<std::int64_t> minute;  // admission times (ms) within the last 60 s
    std::int64_t streams = 0;
    std::map<std::string, KeyDayUsage> days;  // "YYYY-MM-DD" -> usage
  };
  void prune(KeyState& state, std::int64_t now_ms) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, KeyState> keys_;
  bool dirty_ = false;
};

}  // namespace qz::gateway
