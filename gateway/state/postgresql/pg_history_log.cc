/*
 * Answers history calls by joining two sources: entries still queued in this gateway's writer and
 * rows read from the shared store. A listing takes the queued ones first, fills up from the table,
 * then trims the whole to the caller's bounds. The running totals are a cached copy under a mutex,
 * read again after each written batch, when a listing reaches the table, and after a clear, so
 * asking for statistics runs no query.
 */
#include "state/postgresql/pg_history_log.h"

namespace qz::gateway {
namespace {

// The callback keeps a bare pointer, so the log must outlive the writer's thread, which calls it.
// An after_batch set by the caller is replaced.
PgHistoryWriter::Options with_refresh(PgHistoryWriter::Options options, PgHistoryLog* log) {
  options.after_batch = [log](PgConnection& conn) { log->refresh(conn); };
  return options;
}

}  // namespace

PgHistoryLog::PgHistoryLog(SharedStore& store, PgHistoryWriter::Options options)
    : store_(store), writer_(with_refresh(std::move(options), this)) {}

// The query runs before the lock is taken, so stats() waits at most for a copy. A failed read
// leaves the earlier totals in place.
void PgHistoryLog::refresh(PgConnection& conn) {
  auto totals = history_totals(conn);
  if (!totals) return;
  std::lock_guard lock(mutex_);
  totals_ = *totals;
}

HistoryStats PgHistoryLog::stats() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

std::vector<HistoryEntry> PgHistoryLog::list(std::size_t limit, HistoryListBounds bounds,
                                             std::optional<std::int64_t> before) {
  std::vector<HistoryEntry> out;
  if (!before) out = writer_.pending(limit);
  // With limit 50 and 8 entries queued, the table is asked for 42; with 50 queued the database is
  // not asked at all.
  if (out.size() < limit) {
    const std::size_t rest = limit - out.size();
    auto rows = store_.try_run<std::vector<HistoryEntry>>([this, rest, &bounds, before](PgConnection& conn) {
      refresh(conn);
      return list_history_rows(conn, rest, "", bounds.preview_chars, before);
    });
    // A failed read is not an error here: the queued entries alone are returned.
    if (rows) {
      for (auto& e : *rows) out.push_back(std::move(e));
    }
  }
  // The pending ones are whole: cut them as the table's are.
  std::size_t spent = 0;
  std::size_t kept = 0;
  for (auto& e : out) {
    if (e.prompt.size() > bounds.preview_chars) {
      e.prompt.resize(bounds.preview_chars);
      e.prompt_cut = true;
    }
    if (e.response.size() > bounds.preview_chars) {
      e.response.resize(bounds.preview_chars);
      e.response_cut = true;
    }
    // The entry that reaches the budget is still kept: with 100 bytes to spend and entries of 60,
    // the sums are 60 and 120, so two stay. A list that had entries thus never comes back empty.
    spent += e.prompt.size() + e.response.size();
    ++kept;
    if (spent >= bounds.budget_bytes) break;
  }
  out.resize(kept);
  return out;
}

bool PgHistoryLog::has_older(std::int64_t id) {
  // An entry not yet written (id 0) has nothing to page on.
  if (id <= 0) return false;
  // A query that fails counts as nothing older.
  auto older = store_.try_run<bool>([id](PgConnection& conn) { return history_has_older(conn, id); });
  return older && *older;
}

bool PgHistoryLog::usage_async(UsageQuery, UsageDone done) {
  done(Fail(ErrorKind::unavailable,
            "Usage over time is not available on a shared PostgreSQL store: its history has no time "
            "column or time index to sum by."));
  return true;
}

void PgHistoryLog::clear(std::function<void(Result<void>)> committed) {
  (void)writer_.flush(std::chrono::seconds(5));
  auto cleared = store_.run<bool>([this](PgConnection& conn) -> Result<bool> {
    if (auto done = clear_history_rows(conn); !done) return Fail(done.error());
    // Read in the same job, so stats() already shows the new totals when `committed` is called.
    refresh(conn);
    return true;
  });
  if (!committed) return;
  if (cleared) {
    committed(Ok());
  } else {
    committed(Fail(cleared.error()));
  }
}

}  // namespace qz::gateway
