// Per-key limits and usage: requests per minute (a sliding 60 s window),
// tokens per UTC day (prompt plus completion, as the upstreams report them)
// and concurrent streams; and per-day usage for the last 30 days.
//
// A request in flight holds a reservation of the day's tokens (its
// max_tokens, or the api-setting default_max_tokens) from admission until
// its answer settles it with the usage reported. A key is refused once
// today's usage plus what its requests in flight reserve reaches its tpd,
// so parallel requests cannot all start on one remaining budget.
//
// State is kept by the key's identity (AccessKey::id), never its name: a
// new key under a revoked key's name starts afresh.
//
// Counters live in memory and are exact for one gateway process; save()
// writes them to the data directory (the service does so at least once a
// minute) and load() brings them back after a restart. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

  Decision admit(const AccessKey& key, bool stream, std::int64_t reserve, std::int64_t now_ms) override;
  void stream_ended(const std::string& key_id) override;
  void settle(const std::string& key_id, std::int64_t reserved, std::optional<std::int64_t> prompt_tokens,
              std::optional<std::int64_t> completion_tokens, bool failed, std::int64_t now_ms) override;
  Json usage_json(const AccessKey& key, std::int64_t now_ms) const override;
  void forget(const std::string& key_id) override;

  // The file keeps usage by key identity, and the key's name for people
  // reading it. A file of the earlier form, kept by name alone, is taken
  // as the usage of the key that now has the name (id_of_name), and
  // written in the new form at the next save.
  using KeyIdOfName = std::function<std::optional<std::string>(const std::string& name)>;
  Result<void> load(const KeyIdOfName& id_of_name = nullptr);
  Result<void> save() override;

 private:
  struct KeyState {
    std::string name;                 // shown in the file
    std::deque<std::int64_t> minute;  // admission times (ms) within the last 60 s
    std::int64_t streams = 0;
    std::int64_t reserved = 0;                // tokens held by requests in flight
    std::map<std::string, KeyDayUsage> days;  // "YYYY-MM-DD" -> usage
  };
  void prune(KeyState& state, std::int64_t now_ms) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, KeyState> keys_;  // by key id
  bool dirty_ = false;
};

}  // namespace qz::gateway
