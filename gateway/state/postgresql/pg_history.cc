/*
 * Keeps the chat history in qz_history, with running totals beside it in qz_history_totals.
 * Inserting, pruning and clearing each adjust the totals together with the rows, so statistics are
 * read without scanning the history. PgHistoryWriter puts a bounded queue in front: record() only
 * appends under the mutex, and one background thread writes batches in order, prunes and retries
 * after failures. An entry leaves the queue only once its batch is written.
 */
#include "state/postgresql/pg_history.h"

#include "base/utc_time.h"

#include <algorithm>
#include <chrono>

namespace qz::gateway {
namespace {

// Must match the column list and the add() calls in insert_history_batch. PostgreSQL takes at most
// 65535 parameters per statement, so a batch can hold no more than 4681 rows.
constexpr int kColumns = 14;
// A short wait lets chats that finish together share a batch.
constexpr std::chrono::milliseconds kLinger{10};
constexpr std::chrono::milliseconds kRetryMax{1000};

// $1 is the row limit and $2 the preview length, so the filters below start at $3.
// list_history_rows reads the columns by position; a change of order here must be made there too.
const char* kSelectColumns =
    "SELECT timestamp, provider, model, route_rule, latency_ms, success, left(prompt, $2::int), "
    "left(response, $2::int), error, prompt_tokens, completion_tokens, "
    "length(prompt) > $2::int, length(response) > $2::int, access_key, id, surface FROM qz_history ";
const char* kListAll = "ORDER BY id DESC LIMIT $1";
const char* kListKey = "WHERE access_key = $3 ORDER BY id DESC LIMIT $1";
const char* kListBefore = "WHERE id < $3 ORDER BY id DESC LIMIT $1";
const char* kListKeyBefore = "WHERE access_key = $3 AND id < $4 ORDER BY id DESC LIMIT $1";
// Ordered, so that it walks the primary key from `id` down, whatever the
// table holds.
const char* kHasOlder = "SELECT id FROM qz_history WHERE id < $1 ORDER BY id DESC LIMIT 1";
// The ids go as an array: an IN over a subquery would be planned as a
// join that reads the whole table.
const char* kPruneDelete =
    "DELETE FROM qz_history WHERE id = ANY(ARRAY("
    "SELECT id FROM qz_history WHERE id <= $1 ORDER BY id LIMIT $2))";
const char* kTotals =
    "SELECT total, successful, latency_sum, prompt_tokens, completion_tokens FROM qz_history_totals";

}  // namespace

std::string history_prune_statement() { return kPruneDelete; }

// Built from the constants that the functions below run, so the two cannot drift apart.
std::vector<std::string> history_panel_queries() {
  return {std::string(kSelectColumns) + kListAll,    std::string(kSelectColumns) + kListKey,       kTotals,
          std::string(kSelectColumns) + kListBefore, std::string(kSelectColumns) + kListKeyBefore, kHasOlder};
}

Result<void> insert_history_batch(PgConnection& conn, const std::vector<HistoryEntry>& batch,
                                  const std::string& instance) {
  if (batch.empty()) return Ok();
  std::string sql =
      "WITH added AS (INSERT INTO qz_history (timestamp, provider, model, route_rule, latency_ms, success, "
      "prompt, response, error, prompt_tokens, completion_tokens, access_key, instance, surface) VALUES ";
  PgParams params;
  for (std::size_t r = 0; r < batch.size(); ++r) {
    sql += r ? ",(" : "(";
    for (int c = 1; c <= kColumns; ++c) {
      // Numbers run on across rows: the first row uses $1 to $14, the second $15 to $28.
      sql += "$" + std::to_string(r * kColumns + static_cast<std::size_t>(c));
      sql += c == kColumns ? ")" : ",";
    }
    const HistoryEntry& e = batch[r];
    // The order of these calls must follow the INSERT's column list.
    params.add(e.timestamp.empty() ? iso8601_utc_now() : e.timestamp)
        .add(e.provider)
        .add(e.model)
        .add(e.route_rule)
        .add(e.latency_ms)
        .add(e.success)
        .add(e.prompt)
        .add(e.response)
        .add(e.error)
        .add(e.prompt_tokens)
        .add(e.completion_tokens)
        .add(e.access_key)
        .add(instance)
        .add(e.surface);
  }
  // One statement, so the rows and the totals change together or not at all. The sums read
  // RETURNING's output, since the UPDATE would not see the new rows in the table itself. coalesce
  // matters when no row has token counts: sum() is then NULL and would wipe out the total.
  sql +=
      " RETURNING success, latency_ms, prompt_tokens, completion_tokens) "
      "UPDATE qz_history_totals SET total = total + (SELECT count(*) FROM added), "
      " successful = successful + (SELECT count(*) FILTER (WHERE success) FROM added), "
      " latency_sum = latency_sum + (SELECT coalesce(sum(latency_ms), 0) FROM added), "
      " prompt_tokens = prompt_tokens + (SELECT coalesce(sum(prompt_tokens), 0) FROM added), "
      " completion_tokens = completion_tokens + (SELECT coalesce(sum(completion_tokens), 0) FROM added)";
  auto ran = conn.exec(sql, params);
  if (!ran) return Fail(ran.error());
  return Ok();
}

// With ids 1 to 12 and a retention of 10, OFFSET 10 from the newest lands on id 2, and ids up to 2
// are deleted. A retention of 0 deletes everything up to the newest id.
Result<std::int64_t> prune_history(PgConnection& conn, std::size_t retention) {
  // The newest id beyond the kept ones, found by walking the primary key
  // backwards.
  auto cutoff = conn.exec("SELECT id FROM qz_history ORDER BY id DESC OFFSET $1 LIMIT 1",
                          PgParams().add(static_cast<std::int64_t>(retention)));
  if (!cutoff) return Fail(cutoff.error());
  // The table holds no more rows than are to be kept.
  if (cutoff->rows() == 0) return 0;
  const std::int64_t below = cutoff->int64(0, 0);
  std::int64_t deleted = 0;
  // Deletes in bounded steps, each taking its own rows out of the totals. The cutoff stays fixed,
  // so rows added meanwhile do not prolong the loop.
  for (;;) {
    auto gone = conn.exec(
        std::string("WITH gone AS (") + kPruneDelete +
            " RETURNING success, latency_ms, prompt_tokens, completion_tokens) "
            "UPDATE qz_history_totals SET total = total - (SELECT count(*) FROM gone), "
            " successful = successful - (SELECT count(*) FILTER (WHERE success) FROM gone), "
            " latency_sum = latency_sum - (SELECT coalesce(sum(latency_ms), 0) FROM gone), "
            " prompt_tokens = prompt_tokens - (SELECT coalesce(sum(prompt_tokens), 0) FROM gone), "
            " completion_tokens = completion_tokens - (SELECT coalesce(sum(completion_tokens), 0) FROM gone) "
            "RETURNING (SELECT count(*) FROM gone)",
        PgParams().add(below).add(static_cast<std::int64_t>(kHistoryPruneRows)));
    if (!gone) return Fail(gone.error());
    const std::int64_t n = gone->rows() ? gone->int64(0, 0) : 0;
    deleted += n;
    // A short step means nothing is left below the cutoff; a full one may have more behind it, so
    // the loop goes round again.
    if (n < static_cast<std::int64_t>(kHistoryPruneRows)) return deleted;
  }
}

Result<std::vector<HistoryEntry>> list_history_rows(PgConnection& conn, std::size_t limit,
                                                    const std::string& access_key, std::size_t preview_chars,
                                                    std::optional<std::int64_t> before) {
  // The order must fit the filters: limit, preview length, then the key if given, then the id.
  // Without a key, before is therefore $3; with one it is $4.
  PgParams params;
  params.add(static_cast<std::int64_t>(limit)).add(static_cast<std::int64_t>(preview_chars));
  if (!access_key.empty()) params.add(access_key);
  if (before) params.add(*before);
  const char* where =
      access_key.empty() ? (before ? kListBefore : kListAll) : (before ? kListKeyBefore : kListKey);
  auto rows = conn.exec(std::string(kSelectColumns) + where, params);
  if (!rows) return Fail(rows.error());
  std::vector<HistoryEntry> out;
  out.reserve(static_cast<std::size_t>(rows->rows()));
  for (int r = 0; r < rows->rows(); ++r) {
    HistoryEntry e;
    e.timestamp = rows->text(r, 0);
    e.provider = rows->text(r, 1);
    e.model = rows->text(r, 2);
    e.route_rule = rows->text(r, 3);
    e.latency_ms = rows->int64(r, 4);
    e.success = rows->boolean(r, 5);
    e.prompt = rows->text(r, 6);
    e.response = rows->text(r, 7);
    e.error = rows->text(r, 8);
    e.prompt_tokens = rows->optional_int64(r, 9);
    e.completion_tokens = rows->optional_int64(r, 10);
    e.prompt_cut = rows->boolean(r, 11);
    e.response_cut = rows->boolean(r, 12);
    e.access_key = rows->text(r, 13);
    e.id = rows->int64(r, 14);
    e.surface = rows->text(r, 15);
    out.push_back(std::move(e));
  }
  return out;
}

Result<bool> history_has_older(PgConnection& conn, std::int64_t id) {
  auto row = conn.exec(kHasOlder, PgParams().add(id));
  if (!row) return Fail(row.error());
  return row->rows() > 0;
}

Result<HistoryStats> history_totals(PgConnection& conn) {
  auto row = conn.exec(kTotals);
  if (!row) return Fail(row.error());
  HistoryStats s;
  if (row->rows() == 0) return s;
  s.total_chats = row->int64(0, 0);
  s.successful_chats = row->int64(0, 1);
  s.failed_chats = s.total_chats - s.successful_chats;
  if (s.total_chats > 0) {
    // Works in whole tenths of a percent, rounded down: 2 of 3 chats give 2000 / 3 = 666, shown as
    // 66.6.
    s.success_rate = static_cast<double>(s.successful_chats * 1000 / s.total_chats) / 10.0;
    s.average_latency_ms = row->int64(0, 2) / s.total_chats;
  }
  s.total_prompt_tokens = row->int64(0, 3);
  s.total_completion_tokens = row->int64(0, 4);
  return s;
}

Result<void> clear_history_rows(PgConnection& conn) {
  // In one transaction, so that no reader finds totals for rows that are gone; if the caller has
  // one open, this joins it.
  return conn.transaction([](PgConnection& c) -> Result<void> {
    if (auto t = c.exec("TRUNCATE qz_history"); !t) return Fail(t.error());
    auto z = c.exec(
        "UPDATE qz_history_totals SET total = 0, successful = 0, latency_sum = 0, prompt_tokens = 0, "
        "completion_tokens = 0");
    if (!z) return Fail(z.error());
    return Ok();
  });
}

// The thread starts in the initialiser list, so the members run() uses must be declared before
// thread_.
PgHistoryWriter::PgHistoryWriter(Options options)
    : options_(std::move(options)), thread_([this] { run(); }) {}

// Waits for the thread, which first writes out the queue but gives up at the first write that
// fails.
PgHistoryWriter::~PgHistoryWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Never waits for the database. A full queue refuses the new entry, counts it in dropped_ and
// returns false; entries of the batch being written still take up room.
bool PgHistoryWriter::record(HistoryEntry entry) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= options_.queue_capacity) {
      ++dropped_;
      return false;
    }
    // Stamped now, since a retry may write the entry much later.
    if (entry.timestamp.empty()) entry.timestamp = iso8601_utc_now();
    queue_.push_back(std::move(entry));
  }
  wake_.notify_one();
  return true;
}

// True once everything queued is written, false when the bound passes first. It does not cut short
// the pause after a failed write, which only stopping ends.
bool PgHistoryWriter::flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  wake_.notify_one();
  return idle_.wait_for(lock, bound, [this] { return queue_.empty() && in_batch_ == 0; });
}

std::size_t PgHistoryWriter::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + in_batch_;
}
// Newest first, like the listing queries. It includes the batch being written, which is still in
// the queue.
std::vector<HistoryEntry> PgHistoryWriter::pending(std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<HistoryEntry> out;
  for (auto it = queue_.rbegin(); it != queue_.rend() && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

void PgHistoryWriter::set_retention(std::size_t retention) {
  std::lock_guard lock(mutex_);
  options_.retention = retention;
}

std::uint64_t PgHistoryWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}
std::string PgHistoryWriter::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void PgHistoryWriter::run() {
  std::unique_ptr<PgConnection> conn;
  std::chrono::milliseconds retry{50};
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and all written
    // Ends early when a full batch is ready or the writer is stopping.
    wake_.wait_for(lock, kLinger, [this] { return stopping_ || queue_.size() >= kHistoryBatchRows; });
    // The batch stays at the front of the queue until it is written, so a
    // failed write is retried first and the order is kept.
    const std::size_t n = std::min(queue_.size(), kHistoryBatchRows);
    // Copied, because the lock is released during the write and record() may change the queue
    // meanwhile.
    std::vector<HistoryEntry> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    in_batch_ = n;
    // Read under the lock, as set_retention() may change it; a new value counts from the next
    // batch.
    const std::size_t retention = options_.retention;
    lock.unlock();

    Result<void> written = Ok();
    // The connection is kept between batches and replaced only when missing or broken.
    if (!conn || !conn->healthy()) {
      auto made = PgConnection::connect(options_.url);
      if (made) {
        conn = std::move(*made);
      } else {
        written = Fail(made.error());
      }
    }
    if (written) written = insert_history_batch(*conn, batch, options_.instance);
    // A failed prune is ignored: the rows are already in, and counting it as a failed write would
    // insert them again. The next batch prunes anew.
    if (written) (void)prune_history(*conn, retention);
    // Runs on this thread without the mutex, but holds up the next batch until it returns.
    if (written && options_.after_batch) options_.after_batch(*conn);

    lock.lock();
    in_batch_ = 0;
    if (written) {
      // Only this thread removes entries and new ones go to the back, so the first n are still the
      // ones written.
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      last_error_.clear();
      retry = std::chrono::milliseconds(50);
      idle_.notify_all();
      continue;
    }
    last_error_ = written.error().message;
    if (stopping_) return;  // the database is away: what is queued is lost with the process
    // New entries do not end this pause. It doubles from 50 ms to at most 1000 ms and returns to
    // 50 after a success.
    wake_.wait_for(lock, retry, [this] { return stopping_; });
    retry = std::min(kRetryMax, retry * 2);
  }
}

}  // namespace qz::gateway
