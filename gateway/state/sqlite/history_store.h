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
#include "state/history_log.h"

struct sqlite3;

namespace qz::gateway {

// The one query usage() runs, with ?1/?2 the window's bounds, ?3/?4 the
// visible ids and ?5 the key (NULL: every key). Exposed for tests.
extern const char* const kHistoryUsageSql;

class HistoryStore final : public HistoryLog {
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
  bool record(HistoryEntry entry) override;

  // Newest first. Entries recorded but not yet written are included, so a
  // reader always sees every chat that has been answered. With `before`,
  // only entries whose id is below it.
  std::vector<HistoryEntry> list(std::size_t limit, HistoryListBounds bounds = {},
                                 std::optional<std::int64_t> before = std::nullopt) override;
  bool has_older(std::int64_t id) override;

  // Sums on the store's own reader thread, and calls `done` there.
  bool usage_async(UsageQuery query, UsageDone done) override;
  void stop_queries() override;
  // What usage_async() gives, on the caller's thread.
  Result<UsageReport> usage(const UsageQuery& query);

  // Removes every entry and resets the statistics at once; the rows go on
  // the writer thread, which calls `committed` (when given) once their
  // removal is on disk or has failed. A removal that failed is tried again
  // with the next write.
  void clear(std::function<void(Result<void>)> committed) override;

  HistoryStats stats() const override;
  std::uint64_t dropped() const override;
  std::size_t queued() const override;  // recorded, not yet written
  void set_retention(std::size_t retention) override;

  // Waits until everything recorded so far is on disk.
  void flush() override;

  // A failed write (disk full, say) is kept for the service state.
  std::string last_error() const override;

 private:
  struct Pending {
    std::int64_t id;
    std::shared_ptr<const HistoryEntry> entry;
  };
  struct Command {
    enum class Kind { insert, clear } kind;
    std::int64_t id = 0;  // insert: row id; clear: rows below it go
    std::shared_ptr<const HistoryEntry> entry;
    std::function<void(Result<void>)> committed;  // clear: told the outcome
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
  std::int64_t unwritten_clear_ = 0;  // a clear whose removal failed: rows below it go next time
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
