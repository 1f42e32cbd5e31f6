// The history of answered chats and embeddings. Recording never waits for
// the store; readers see every entry recorded so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <optional>

#include "common/result.h"

namespace qz::gateway {

struct HistoryEntry {
  std::string timestamp;  // ISO 8601 UTC; filled in when empty
  std::string provider;
  std::string model;
  std::string route_rule;  // "" when no rule chose the target
  std::int64_t latency_ms = 0;
  bool success = false;
  std::string prompt;
  std::string response;
  std::string error;
  // As the upstream reported them; none when it did not.
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::string access_key = "local";  // the name of the key that asked, never the key itself
  // Set by list() when it gives only the start of a long text.
  bool prompt_cut = false;
  bool response_cut = false;
};

// What one list() call may give: each text's first `preview_chars`
// characters, and entries only until their texts reach `budget_bytes`
// (at least one entry is always given).
struct HistoryListBounds {
  std::size_t preview_chars = 32 * 1024;
  std::size_t budget_bytes = 8 * 1024 * 1024;
};

struct HistoryStats {
  std::int64_t total_chats = 0;
  std::int64_t successful_chats = 0;
  std::int64_t failed_chats = 0;
  double success_rate = 0;              // percent, one decimal
  std::int64_t average_latency_ms = 0;  // whole milliseconds
  std::int64_t total_prompt_tokens = 0;
  std::int64_t total_completion_tokens = 0;
};

class HistoryLog {
 public:
  virtual ~HistoryLog() = default;

  // Never blocks on the store. When the writer has fallen a whole queue
  // behind, the entry is dropped (and counted); returns false then.
  virtual bool record(HistoryEntry entry) = 0;
  // Newest first, entries not yet written included. Reads the store: call
  // it off the event loops.
  virtual std::vector<HistoryEntry> list(std::size_t limit, HistoryListBounds bounds = {}) = 0;
  // Removes every entry and resets the statistics at once; `committed`
  // (when set) is called, on any thread, once the removal is kept or has
  // failed.
  virtual void clear(std::function<void(Result<void>)> committed) = 0;

  virtual HistoryStats stats() const = 0;
  virtual std::uint64_t dropped() const = 0;
  virtual std::size_t queued() const = 0;  // recorded, not yet written
  virtual void set_retention(std::size_t retention) = 0;
  // Waits until everything recorded so far is kept.
  virtual void flush() = 0;
  // A failed write (disk full, say), for the service state; "" when none.
  virtual std::string last_error() const = 0;
};

}  // namespace qz::gateway
