// The history of answered chats and embeddings. Recording never waits for
// the store; readers see every entry recorded so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "state/usage_tally.h"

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
  // Which client surface asked: "panel", "openai", "ollama", "anthropic",
  // or for embeddings "openai-embeddings" and "ollama-embeddings"; "" on
  // entries from before surfaces were recorded.
  std::string surface = "panel";
  std::int64_t id = 0;     // set by record(): rises with time
  std::int64_t at_ms = 0;  // set by record(): `timestamp` in ms since the epoch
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

// What a usage query sums: one key's entries (by name, "local" for none)
// or all, grouped by one field or not at all.
enum class UsageGroupBy { none, provider, model, key, surface };
struct UsageQuery {
  UsageWindow window;
  UsageGroupBy group_by = UsageGroupBy::none;
  std::optional<std::string> key;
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
  // Newest first, entries not yet written included; with `before`, only
  // entries whose id is below it. Reads the store: call it off the event
  // loops.
  virtual std::vector<HistoryEntry> list(std::size_t limit, HistoryListBounds bounds = {},
                                         std::optional<std::int64_t> before = std::nullopt) = 0;
  // Whether any entry is older than the one with this id; off the loops too.
  virtual bool has_older(std::int64_t id) = 0;
  // Sums the query's window off the caller's thread and calls `done` from
  // another, so that an event loop may ask. Returns false, calling nothing,
  // when too many queries wait already.
  using UsageDone = std::function<void(Result<UsageReport>)>;
  virtual bool usage_async(UsageQuery query, UsageDone done) = 0;
  // Answers the queries already waiting, then refuses new ones: called
  // while whatever their callbacks reach is still alive.
  virtual void stop_queries() = 0;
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
