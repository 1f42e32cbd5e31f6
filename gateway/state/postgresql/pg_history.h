// The chat history in the shared store. Recording never waits for the
// database: entries queue in memory, in order, and one writer thread sends
// them in batches, each one multi-row INSERT that also moves the running
// totals, so that statistics never scan the table. While the database is
// away the queue holds them (up to its bound) and they go, still in order,
// once it is back.
//
// Retention deletes the oldest rows in small batches through the primary
// key, so no statement holds many row locks or runs long. The panel's
// queries (newest first, one key's newest first, the totals) each use an
// index.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "state/postgresql/pg_connection.h"
#include "state/sqlite/history_store.h"

namespace qz::gateway {

// One batch's rows at most: 14 bound values each stays far below the
// protocol's 65,535 parameters.
constexpr std::size_t kHistoryBatchRows = 500;
// Rows one retention statement deletes.
constexpr std::size_t kHistoryPruneRows = 1000;

// The statements, each on a connection the caller owns.
Result<void> insert_history_batch(PgConnection& conn, const std::vector<HistoryEntry>& batch,
                                  const std::string& instance);
// Deletes what lies beyond the newest `retention` rows; the number deleted.
Result<std::int64_t> prune_history(PgConnection& conn, std::size_t retention);
// Newest first; access_key "" for every key; with `before`, only rows
// whose id is below it.
Result<std::vector<HistoryEntry>> list_history_rows(PgConnection& conn, std::size_t limit,
                                                    const std::string& access_key,
                                                    std::size_t preview_chars = 32 * 1024,
                                                    std::optional<std::int64_t> before = std::nullopt);
// Whether any row's id is below `id`.
Result<bool> history_has_older(PgConnection& conn, std::int64_t id);
Result<HistoryStats> history_totals(PgConnection& conn);
Result<void> clear_history_rows(PgConnection& conn);

// The SQL of the panel's queries, for the tests that check their plans.
std::vector<std::string> history_panel_queries();
// The retention statement ($1: the newest id to go, $2: rows at most).
std::string history_prune_statement();

class PgHistoryWriter {
 public:
  struct Options {
    std::string url;
    std::string instance;
    std::size_t retention = 100'000;
    std::size_t queue_capacity = 10'000;
    // After each batch is written, on the writer's connection.
    std::function<void(PgConnection&)> after_batch;
  };
  explicit PgHistoryWriter(Options options);
  ~PgHistoryWriter();  // writes what it can, then stops
  PgHistoryWriter(const PgHistoryWriter&) = delete;
  PgHistoryWriter& operator=(const PgHistoryWriter&) = delete;

  // False (and counted) when the queue is full.
  bool record(HistoryEntry entry);
  // Waits until everything recorded so far is written, or the bound passes;
  // whether it was all written.
  bool flush(std::chrono::milliseconds bound);
  std::size_t queued() const;
  // Recorded, not yet written: the newest `limit`, newest first.
  std::vector<HistoryEntry> pending(std::size_t limit) const;
  void set_retention(std::size_t retention);
  std::uint64_t dropped() const;
  std::string last_error() const;

 private:
  void run();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<HistoryEntry> queue_;
  std::size_t in_batch_ = 0;  // taken from the queue, not yet written
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  std::string last_error_;
  std::thread thread_;
};

}  // namespace qz::gateway
