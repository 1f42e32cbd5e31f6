// What each access key has spent, and the admission of its requests
// against its limits (rpm, tpd, max_streams). Admission is one decision
// that counts the request it lets through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "common/result.h"
#include "state/key_store.h"

namespace qz::gateway {

class KeyUsage {
 public:
  virtual ~KeyUsage() = default;

  struct Decision {
    bool allowed = true;
    std::string limit;  // "rpm", "tpd" or "max_streams" when refused
    std::int64_t retry_after_seconds = 0;
    std::string message;
    std::int64_t reserved = 0;  // when allowed: to hand back to settle()
  };
  // Counts a request that is let through, reserving `reserve` tokens of
  // the day's budget (Decision::reserved) and, for a stream, holding one of
  // its stream slots until stream_ended. Keys are known by their identity
  // (AccessKey::id), not their name.
  virtual Decision admit(const AccessKey& key, bool stream, std::int64_t reserve, std::int64_t now_ms) = 0;
  virtual void stream_ended(const std::string& key_id) = 0;
  // After each answer: gives back its reservation and counts the usage the
  // upstream reported (nullopt: unknown, nothing counted).
  virtual void settle(const std::string& key_id, std::int64_t reserved,
                      std::optional<std::int64_t> prompt_tokens,
                      std::optional<std::int64_t> completion_tokens, bool failed, std::int64_t now_ms) = 0;

  // {"name", "days": [{"date", "requests", "prompt_tokens", "completion_tokens", "failures"}]},
  // newest first, for the last 30 days.
  virtual Json usage_json(const AccessKey& key, std::int64_t now_ms) const = 0;
  virtual void forget(const std::string& key_id) = 0;

  // Keeps what is counted in memory only so far.
  virtual Result<void> save() = 0;
};

}  // namespace qz::gateway
