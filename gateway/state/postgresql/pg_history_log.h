// The history of a gateway on a shared store: every gateway's chats in one
// table. Recording never waits for the database (the batched writer of
// pg_history.h); listing reads the table, with what this gateway has not
// written yet in front; the statistics are the store's running totals as
// last read, so the dashboard never waits either.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "state/history_log.h"
#include "state/postgresql/pg_history.h"
#include "state/postgresql/shared_store.h"

namespace qz::gateway {

class PgHistoryLog final : public HistoryLog {
 public:
  PgHistoryLog(SharedStore& store, PgHistoryWriter::Options options);

  bool record(HistoryEntry entry) override { return writer_.record(std::move(entry)); }
  // The entries not yet written have no id: with `before`, only the
  // table's rows below it are given.
  std::vector<HistoryEntry> list(std::size_t limit, HistoryListBounds bounds = {},
                                 std::optional<std::int64_t> before = std::nullopt) override;
  bool has_older(std::int64_t id) override;
  // Answers, at once, that usage over time is unavailable: the shared
  // history has no time column or index to sum by.
  bool usage_async(UsageQuery query, UsageDone done) override;
  void stop_queries() override {}  // none ever waits
  // Answers once the rows are gone from the store (or why not).
  void clear(std::function<void(Result<void>)> committed) override;
  HistoryStats stats() const override;
  std::uint64_t dropped() const override { return writer_.dropped(); }
  std::size_t queued() const override { return writer_.queued(); }
  void set_retention(std::size_t retention) override { writer_.set_retention(retention); }
  void flush() override { (void)writer_.flush(std::chrono::seconds(10)); }
  std::string last_error() const override { return writer_.last_error(); }

  // Reads the running totals again (after a change notice, say).
  void refresh(PgConnection& conn);

 private:
  SharedStore& store_;
  mutable std::mutex mutex_;
  HistoryStats totals_;
  PgHistoryWriter writer_;  // last: its thread uses the members above
};

}  // namespace qz::gateway
