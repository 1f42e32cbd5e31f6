// The chat history: an SQLite database (WAL) written by one thread of its
// own, so that recording a chat never waits for the disk, with the running
// totals kept beside it so that statistics never scan the table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "state/sqlite/usage_tally.h"

struct sqlite3;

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
  // Which client surface asked: "panel", "openai", "ollama", or for
  // embeddings "openai-embeddings" and "ollama-embeddings".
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

// What a usage() call sums: one key's rows (by name, "local" for none) or
// all, grouped by one field or not at all.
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

// The one query usage() runs, with ?1/?2 the window's bounds, ?3/?4 the
// visible ids and ?5 the key (NULL: every key). Exposed for tests.
extern const char* const kHistoryUsageSql;

class HistoryStore {
 public:
  struct Options {
    std::filesystem::path database;
    std::size_t retention = 100'000;      // newest entries kept
    std::size_t queue_capacity = 10'000;  // entries waiting for the writer
  };

  // Opens or creates the database; the error says what to fix.
  static Result<std::unique_ptr<HistoryStore>> open(Options options);
  ~HistoryStore();  // writes what is queued, then stops the writer
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Never blocks on the disk. When the writer has fallen a whole queue
  // behind, the entry is dropped (and counted) rather than stalling chats or
  // growing memory without bound; returns false then.
  bool record(HistoryEntry entry);

  // Newest first. Entries recorded but not yet written are included, so a
  // reader always sees every chat that has been answered. With `before`,
  // only entries whose id is below it.
  std::vector<HistoryEntry> list(std::size_t limit, HistoryListBounds bounds = {},
                                 std::optional<std::int64_t> before = std::nullopt);
  // Whether any entry is older than the one with this id.
  bool has_older(std::int64_t id);

  // Sums the window's entries on the store's reader thread and calls `done`
  // there, so that no caller waits for the disk. Returns false, calling
  // nothing, when too many queries are waiting already.
  using UsageDone = std::function<void(Result<UsageReport>)>;
  bool usage_async(UsageQuery query, UsageDone done);
  // Answers the queries already waiting, then refuses new ones: called
  // while whatever their callbacks reach is still alive.
  void stop_queries();
  // What usage_async() gives, on the caller's thread.
  Result<UsageReport> usage(const UsageQuery& query);

  // Removes every entry and resets the statistics at once; the rows go on
  // the writer thread.
  void clear();

  HistoryStats stats() const;
  std::uint64_t dropped() const;
  std::size_t queued() const;  // recorded, not yet written
  void set_retention(std::size_t retention);

  // Waits until everything recorded so far is on disk.
  void flush();

  // A failed write (disk full, say) is kept for the service state.
  std::string last_error() const;

 private:
  struct Pending {
    std::int64_t id;
    std::shared_ptr<const HistoryEntry> entry;
  };
  struct Command {
    enum class Kind { insert, clear } kind;
    std::int64_t id = 0;  // insert: row id; clear: rows below it go
    std::shared_ptr<const HistoryEntry> entry;
  };

  struct WriterStatements;

  HistoryStore(Options options, sqlite3* writer, sqlite3* reader);
  void writer_loop();
  void reader_loop();
  void write_batch(std::vector<Command>& batch, WriterStatements& statements);
  void count(const HistoryEntry& e, int sign);

  Options options_;
  sqlite3* writer_db_;
  sqlite3* reader_db_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Command> commands_;
  std::deque<Pending> pending_;  // recorded, not yet committed; oldest first
  std::int64_t next_id_ = 1;
  std::int64_t visible_from_id_ = 1;  // rows below were cleared
  bool busy_ = false;
  bool stopping_ = false;
  bool writer_waiting_ = false;  // blocked until work arrives
  int flush_waiters_ = 0;
  std::uint64_t dropped_ = 0;
  std::string last_error_;
  std::int64_t total_ = 0, successful_ = 0, latency_sum_ = 0;
  std::int64_t prompt_tokens_ = 0, completion_tokens_ = 0;

  std::mutex reader_mutex_;
  std::thread thread_;

  // Queries waiting for the reader thread.
  std::mutex reads_mutex_;
  std::condition_variable reads_wake_;
  std::deque<std::function<void()>> reads_;
  bool reads_stopping_ = false;
  std::thread reader_thread_;
};

}  // namespace qz::gateway
