/*
 * Keeps chat history in SQLite, with one thread writing and a second, read-only connection for
 * queries. record() numbers an entry and puts it in both pending_, where readers find it at once,
 * and commands_, which writer_loop() drains in batches through write_batch(). Readers look at
 * pending_ under mutex_, release it, then query the table under reader_mutex_. clear() hides
 * entries by id immediately and leaves the deletion to the writer. stats() answers from running
 * totals without touching the table.
 */
#include "state/sqlite/history_store.h"

#include "state/sqlite/sqlite_statement.h"

#include "base/utc_time.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "base/text_caps.h"

namespace qz::gateway {

namespace {

// Caps the commands in one transaction; reaching it also ends the writer's linger early.
constexpr std::size_t kMaxBatch = 512;
constexpr std::size_t kMaxUtf8Bytes = 4;  // of one character
// How long the writer gathers entries after the first before it writes
// them in one transaction. A chat shows in list() and stats() at once
// anyway; this only bounds what a crash may lose, and saves a transaction
// (and a thread wake-up) per chat when chats come back to back.
constexpr std::chrono::milliseconds kLinger{10};

// An existing table is left as it is by IF NOT EXISTS, so a new column must be added to
// kAddedColumns as well as here.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY,"
    " timestamp TEXT NOT NULL,"
    " provider TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " route_rule TEXT NOT NULL,"
    " latency_ms INTEGER NOT NULL,"
    " success INTEGER NOT NULL,"
    " prompt TEXT NOT NULL,"
    " response TEXT NOT NULL,"
    " error TEXT NOT NULL,"
    " prompt_tokens INTEGER,"
    " completion_tokens INTEGER,"
    " access_key TEXT NOT NULL DEFAULT 'local',"
    " surface TEXT NOT NULL DEFAULT '',"
    " at_ms INTEGER NOT NULL DEFAULT 0)";

// Usage reads a window of time from this index alone: every column it sums
// is in it, so the long texts of a row are never read.
const char* kUsageIndex =
    "CREATE INDEX IF NOT EXISTS history_time ON history (at_ms, success, latency_ms, prompt_tokens, "
    "completion_tokens, provider, model, access_key, surface)";

// Rows from before at_ms existed get it from their timestamp, once; one
// whose timestamp is unreadable gets the epoch's first millisecond, outside
// any window asked for.
const char* kFillTimes =
    "UPDATE history SET at_ms = COALESCE(CAST(round((julianday(timestamp) - 2440587.5) * 86400000) AS "
    "INTEGER), "
    "1) WHERE at_ms = 0";

// Queries waiting beyond this are refused rather than queued without bound.
constexpr std::size_t kMaxWaitingReads = 16;

// Columns added after the first release: a database from before gains them
// in place, its rows kept (the new columns NULL for them).
const char* kAddedColumns[][2] = {
    {"prompt_tokens", "ALTER TABLE history ADD COLUMN prompt_tokens INTEGER"},
    {"completion_tokens", "ALTER TABLE history ADD COLUMN completion_tokens INTEGER"},
    {"access_key", "ALTER TABLE history ADD COLUMN access_key TEXT NOT NULL DEFAULT 'local'"},
    {"surface", "ALTER TABLE history ADD COLUMN surface TEXT NOT NULL DEFAULT ''"},
    {"at_ms", "ALTER TABLE history ADD COLUMN at_ms INTEGER NOT NULL DEFAULT 0"},
};

Result<void> exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  Result<void> out;
  // SQLite can fail without setting a message, so the text for the result code stands in.
  if (rc != SQLITE_OK) out = Fail(ErrorKind::unavailable, msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return out;
}

// ALTER TABLE ADD COLUMN fails on a column that exists, so each one is looked up first. Because
// every column is checked by itself, a run that stopped halfway is completed by the next.
Result<void> add_missing_columns(sqlite3* db) {
  for (const auto& [name, sql] : kAddedColumns) {
    Statement info(db, "SELECT COUNT(*) FROM pragma_table_info('history') WHERE name = ?1");
    if (!info) return Fail(ErrorKind::unavailable, sqlite3_errmsg(db));
    info.bind(1, std::string(name));
    if (info.step() != SQLITE_ROW) return Fail(ErrorKind::unavailable, sqlite3_errmsg(db));
    if (info.int_at(0) > 0) continue;
    if (auto added = exec(db, sql); !added) return added;
  }
  return Ok();
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

Result<void> open_db(const std::filesystem::path& path, int flags, DbHandle& out) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite may hand back a handle even when opening fails, and it must still be closed. Giving it
  // to `out` before rc is tested covers both cases.
  out.reset(raw);
  if (rc != SQLITE_OK) {
    return Fail(ErrorKind::unavailable, "cannot open the history database " + path.string() + ": " +
                                            (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // A statement that meets another connection's lock waits up to five seconds before it fails as
  // busy.
  sqlite3_busy_timeout(raw, 5000);
  return Ok();
}

}  // namespace

// An unbound ?5 is NULL, which switches the key filter off. Missing token counts come out as -1,
// so they differ from a true 0. usage() reads the columns by position, so their order here and
// there must match.
const char* const kHistoryUsageSql =
    "SELECT at_ms, success, latency_ms, COALESCE(prompt_tokens, -1), COALESCE(completion_tokens, -1), "
    "provider, model, access_key, surface FROM history "
    "WHERE at_ms >= ?1 AND at_ms < ?2 AND id >= ?3 AND id < ?4 AND (?5 IS NULL OR access_key = ?5)";

// The writer connection comes first because it creates the file and the schema; the read-only
// connection could do neither. The threads start last, once nothing can fail any more.
Result<std::unique_ptr<HistoryStore>> HistoryStore::open(Options options) {
  std::error_code ec;
  // The error is ignored here: if the folder is missing, opening the database fails next and
  // reports it.
  std::filesystem::create_directories(options.database.parent_path(), ec);
  DbHandle writer, reader;
  if (auto opened = open_db(options.database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, writer); !opened) {
    return Fail(opened.error());
  }
  // Prompts and answers are private to the user.
  ::chmod(options.database.c_str(), 0600);

  Statement mode(writer.get(), "PRAGMA journal_mode=WAL");
  if (!mode || mode.step() != SQLITE_ROW || mode.text_at(0) != "wal") {
    return Fail(ErrorKind::unavailable, "cannot switch the history database " + options.database.string() +
                                            " to WAL mode: " + sqlite3_errmsg(writer.get()) +
                                            " (is the data directory on a local, writable disk?)");
  }
  auto prepared = exec(writer.get(), "PRAGMA synchronous=NORMAL");
  if (prepared) prepared = exec(writer.get(), kSchema);
  if (!prepared) {
    return Fail(ErrorKind::unavailable, "cannot prepare the history database " + options.database.string() +
                                            ": " + prepared.error().message);
  }
  // The order matters: the index names at_ms and surface, which an older table lacks until the
  // columns are added, and filling the times needs at_ms. The fill selects rows with at_ms = 0 and
  // writes 1 for an unreadable timestamp, so such a row is not picked up again at the next start.
  auto added = add_missing_columns(writer.get());
  if (added) added = exec(writer.get(), kUsageIndex);
  if (added) added = exec(writer.get(), kFillTimes);
  if (!added) {
    return Fail(ErrorKind::unavailable, "cannot bring the history database " + options.database.string() +
                                            " up to date: " + added.error().message);
  }
  if (auto opened = open_db(options.database, SQLITE_OPEN_READONLY, reader); !opened)
    return Fail(opened.error());

  // From here the store owns both connections and its destructor closes them. An early return
  // below is fine for it, since it joins only threads that were started.
  std::unique_ptr<HistoryStore> store(new HistoryStore(options, writer.release(), reader.release()));
  // Totals are loaded once; from here on they are kept in step with each write.
  Statement totals(
      store->writer_db_,
      "SELECT COUNT(*), COALESCE(SUM(success), 0), COALESCE(SUM(latency_ms), 0), COALESCE(MAX(id), 0), "
      "COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0) FROM history");
  if (!totals || totals.step() != SQLITE_ROW) {
    return Fail(ErrorKind::unavailable, "cannot read the history database " + options.database.string() +
                                            ": " + sqlite3_errmsg(store->writer_db_));
  }
  store->total_ = totals.int_at(0);
  store->successful_ = totals.int_at(1);
  store->latency_sum_ = totals.int_at(2);
  // Ids continue after the highest one stored. An empty table gives 0 + 1 = 1, so real ids start
  // above 0 and write_batch() can use 0 for "no insert" and "no clear".
  store->next_id_ = totals.int_at(3) + 1;
  store->prompt_tokens_ = totals.int_at(4);
  store->completion_tokens_ = totals.int_at(5);
  // The fields above are set without mutex_, which holds only because neither thread runs yet.
  store->thread_ = std::thread([s = store.get()] { s->writer_loop(); });
  store->reader_thread_ = std::thread([s = store.get()] { s->reader_loop(); });
  return store;
}

HistoryStore::HistoryStore(Options options, sqlite3* writer, sqlite3* reader)
    : options_(std::move(options)), writer_db_(writer), reader_db_(reader) {}

// Queries already accepted are still answered, since reader_loop() returns only when its queue is
// empty; new ones are refused. A second call does nothing more, as the thread is no longer
// joinable. It must not be called from a usage_async() callback, where the reader thread would
// join itself.
void HistoryStore::stop_queries() {
  {
    std::lock_guard lock(reads_mutex_);
    reads_stopping_ = true;
  }
  reads_wake_.notify_all();
  if (reader_thread_.joinable()) reader_thread_.join();
}

HistoryStore::~HistoryStore() {
  // The queued queries use the reader connection, and the writer still has commands to put on
  // disk, so both threads must end before either connection is closed.
  stop_queries();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  sqlite3_close(reader_db_);
  sqlite3_close(writer_db_);
}

// Adds an entry to the totals with sign +1 or takes it out again with -1. The caller holds mutex_.
// A missing token count adds 0.
void HistoryStore::count(const HistoryEntry& e, int sign) {
  total_ += sign;
  successful_ += e.success ? sign : 0;
  latency_sum_ += sign * e.latency_ms;
  prompt_tokens_ += sign * e.prompt_tokens.value_or(0);
  completion_tokens_ += sign * e.completion_tokens.value_or(0);
}

bool HistoryStore::record(HistoryEntry entry) {
  const auto now = std::chrono::system_clock::now();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (entry.timestamp.empty()) {
    entry.timestamp = iso8601_utc(now);
    entry.at_ms = now_ms;
  } else {
    // A timestamp that cannot be parsed keeps its text but is placed at the current time, so the
    // entry still falls into a usage window.
    entry.at_ms = iso8601_utc_ms(entry.timestamp).value_or(now_ms);
  }
  if (entry.latency_ms < 0) entry.latency_ms = 0;
  auto shared = std::make_shared<HistoryEntry>(std::move(entry));
  {
    std::lock_guard lock(mutex_);
    // pending_ keeps entries until their batch has finished, so those being written count towards
    // the capacity too. A refused entry gets no id and does not enter the totals.
    if (pending_.size() >= options_.queue_capacity) {
      ++dropped_;
      return false;
    }
    // Set before any reader can see the entry: both go through pending_.
    const std::int64_t id = next_id_++;
    shared->id = id;
    pending_.push_back({id, shared});
    // Both queues share one entry and are filled under the same lock that hands out the id, so
    // both stay in ascending id order. Readers and write_batch() rely on that order.
    commands_.push_back({Command::Kind::insert, id, shared});
    count(*shared, +1);
    // A lingering writer comes back by itself; wake only a waiting one.
    if (!writer_waiting_ && commands_.size() < kMaxBatch) return true;
  }
  wake_.notify_one();
  return true;
}

// Gives entries newest first: pending ones, then table rows, until `limit` or the byte budget is
// reached. If the query cannot be prepared, the pending entries are returned alone.
std::vector<HistoryEntry> HistoryStore::list(std::size_t limit, HistoryListBounds bounds,
                                             std::optional<std::int64_t> before) {
  const std::int64_t below_id = before.value_or(INT64_MAX);
  std::vector<HistoryEntry> out;
  std::size_t spent = 0;
  // Cuts an entry's texts to their previews; false once the budget is spent.
  const auto take = [&](HistoryEntry e) {
    // The budget is tested before an entry is added, so the first one is taken whatever its size
    // and the last may overshoot. With a budget of 100 and entries of 60 bytes, spent goes 0, 60,
    // 120, and the third is refused.
    if (!out.empty() && spent >= bounds.budget_bytes) return false;
    for (auto [text, cut] : {std::pair{&e.prompt, &e.prompt_cut}, std::pair{&e.response, &e.response_cut}}) {
      std::string kept = first_characters(*text, bounds.preview_chars);
      if (kept.size() < text->size()) {
        *cut = true;
        *text = std::move(kept);
      }
    }
    spent += e.prompt.size() + e.response.size() + e.error.size();
    out.push_back(std::move(e));
    return true;
  };
  std::int64_t from = 0, below = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.rbegin(); it != pending_.rend() && out.size() < limit; ++it) {
      if (it->id >= visible_from_id_ && it->id < below_id && !take(*it->entry)) return out;
    }
    from = visible_from_id_;
    // Only rows older than the oldest pending entry are read from the table. With 91 to 95
    // pending, the query stops below 91, so a row that is committed but not yet taken off pending_
    // is not listed twice.
    below = std::min(below_id, pending_.empty() ? next_id_ : pending_.front().id);
  }
  if (out.size() >= limit) return out;
  // The reader connection is shared by all callers and the reader thread. mutex_ is already
  // released here, so a slow query does not hold up record().
  std::lock_guard lock(reader_mutex_);
  // Only the previews leave the database, so a long row costs no more than
  // its preview here. They are cut as bytes, enough for preview_chars
  // characters of any width, and then to characters by take(): SQLite's
  // text functions stop at a NUL, which a prompt or reply may hold.
  Statement q(reader_db_,
              "SELECT timestamp, provider, model, route_rule, latency_ms, success, "
              "substr(CAST(prompt AS BLOB), 1, ?4), substr(CAST(response AS BLOB), 1, ?4), error, "
              "prompt_tokens, completion_tokens, length(CAST(prompt AS BLOB)) > ?4, "
              "length(CAST(response AS BLOB)) > ?4, access_key, id, surface, at_ms "
              "FROM history WHERE id >= ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3");
  if (!q) return out;
  q.bind(1, from);
  q.bind(2, below);
  q.bind(3, static_cast<std::int64_t>(limit - out.size()));
  q.bind(4, static_cast<std::int64_t>(bounds.preview_chars * kMaxUtf8Bytes));
  while (q.step() == SQLITE_ROW) {
    HistoryEntry e;
    e.timestamp = q.text_at(0);
    e.provider = q.text_at(1);
    e.model = q.text_at(2);
    e.route_rule = q.text_at(3);
    e.latency_ms = q.int_at(4);
    e.success = q.int_at(5) != 0;
    e.prompt = q.text_at(6);
    e.response = q.text_at(7);
    e.error = q.text_at(8);
    e.prompt_tokens = q.optional_int_at(9);
    e.completion_tokens = q.optional_int_at(10);
    // The byte cut needs its own flag. With 100 preview characters the query returns at most 400
    // bytes; a text of 101 four-byte characters arrives as exactly 100, so take() sees nothing to
    // cut. A 250-byte ASCII text is the reverse: it arrives whole and take() sets the flag.
    e.prompt_cut = q.int_at(11) != 0;
    e.response_cut = q.int_at(12) != 0;
    e.access_key = q.text_at(13);
    e.id = q.int_at(14);
    e.surface = q.text_at(15);
    e.at_ms = q.int_at(16);
    if (!take(std::move(e))) break;
  }
  return out;
}

// Tells whether a visible entry with a smaller id exists, pending or stored. Finding one is
// enough, so rows present in both places need no care. A failed query counts as none.
bool HistoryStore::has_older(std::int64_t id) {
  std::int64_t from = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : pending_) {
      if (p.id >= visible_from_id_ && p.id < id) return true;
    }
    from = visible_from_id_;
  }
  std::lock_guard lock(reader_mutex_);
  Statement q(reader_db_, "SELECT 1 FROM history WHERE id >= ?1 AND id < ?2 LIMIT 1");
  if (!q) return false;
  q.bind(1, from);
  q.bind(2, id);
  return q.step() == SQLITE_ROW;
}

namespace {

// The series a row belongs to; `scratch` holds the text when it is built.
std::string_view usage_group(UsageGroupBy by, std::string_view provider, std::string_view model,
                             std::string_view key, std::string_view surface, std::string& scratch) {
  switch (by) {
    case UsageGroupBy::none:
      return "all";
    case UsageGroupBy::provider:
      return provider;
    case UsageGroupBy::model:
      // The returned view points into scratch, so it must be used before the next call overwrites
      // it.
      scratch.assign(provider).append("/").append(model);
      return scratch;
    case UsageGroupBy::key:
      return key;
    case UsageGroupBy::surface:
      return surface.empty() ? std::string_view("unknown") : surface;
  }
  return "all";
}

}  // namespace

// Adds up pending entries and then table rows, split at the oldest pending id as in list(), so
// that no entry is counted in both passes. Unlike list(), it reports a failed query as an error.
Result<UsageReport> HistoryStore::usage(const UsageQuery& query) {
  UsageTally tally(query.window);
  const auto& w = query.window;
  std::int64_t from = 0, below = 0;
  {
    // Entries not yet written count too, as in list().
    std::lock_guard lock(mutex_);
    std::string scratch;
    for (const auto& p : pending_) {
      const HistoryEntry& e = *p.entry;
      // The window includes from_ms and excludes to_ms, just as the SQL does; the two filters must
      // stay alike.
      if (p.id < visible_from_id_ || e.at_ms < w.from_ms || e.at_ms >= w.to_ms) continue;
      if (query.key && e.access_key != *query.key) continue;
      tally.add(usage_group(query.group_by, e.provider, e.model, e.access_key, e.surface, scratch), e.at_ms,
                e.success, e.latency_ms, e.prompt_tokens.value_or(-1), e.completion_tokens.value_or(-1));
    }
    from = visible_from_id_;
    below = pending_.empty() ? next_id_ : pending_.front().id;
  }
  std::lock_guard lock(reader_mutex_);
  Statement q(reader_db_, kHistoryUsageSql);
  if (!q)
    return Fail(ErrorKind::unavailable,
                std::string("cannot read the history: ") + sqlite3_errmsg(reader_db_));
  q.bind(1, w.from_ms);
  q.bind(2, w.to_ms);
  q.bind(3, from);
  q.bind(4, below);
  if (query.key) q.bind(5, *query.key);
  const auto text = [&q](int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), i));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(q.get(), i)))
             : std::string_view{};
  };
  std::string scratch;
  int rc = SQLITE_ROW;
  while ((rc = q.step()) == SQLITE_ROW) {
    // The text views point into SQLite's current row and become invalid at the next step(), so the
    // row is tallied before the loop moves on.
    const auto group = usage_group(query.group_by, text(5), text(6), text(7), text(8), scratch);
    tally.add(group, q.int_at(0), q.int_at(1) != 0, q.int_at(2), q.int_at(3), q.int_at(4));
  }
  // Rows ending in anything but SQLITE_DONE means the read broke off, and a partial sum is not
  // passed on as a full report.
  if (rc != SQLITE_DONE) {
    return Fail(ErrorKind::unavailable,
                std::string("cannot read the history: ") + sqlite3_errmsg(reader_db_));
  }
  return std::move(tally).finish(query.group_by == UsageGroupBy::none ? "all" : "");
}

// When this returns false, `done` is not called. Otherwise it runs later on the reader thread,
// where a slow callback delays the queries behind it.
bool HistoryStore::usage_async(UsageQuery query, UsageDone done) {
  {
    std::lock_guard lock(reads_mutex_);
    // The query being run has already left reads_, so 16 can wait in addition to it.
    if (reads_stopping_ || reads_.size() >= kMaxWaitingReads) return false;
    reads_.push_back([this, query = std::move(query), done = std::move(done)] { done(usage(query)); });
  }
  reads_wake_.notify_one();
  return true;
}

void HistoryStore::reader_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(reads_mutex_);
      reads_wake_.wait(lock, [this] { return reads_stopping_ || !reads_.empty(); });
      // Testing for an empty queue and not for reads_stopping_ lets the jobs still waiting run
      // before the thread ends.
      if (reads_.empty()) return;
      job = std::move(reads_.front());
      reads_.pop_front();
    }
    job();
  }
}

// Takes effect for readers at once; `committed` is called later from the writer thread with the
// outcome on disk. With next_id_ at 96, ids up to 95 are hidden and the writer is told to delete
// every id below 96, which includes a batch it may be writing now.
void HistoryStore::clear(std::function<void(Result<void>)> committed) {
  {
    std::lock_guard lock(mutex_);
    visible_from_id_ = next_id_;
    pending_.clear();
    // Queued inserts would be deleted again anyway. Earlier clear commands stay, because their
    // callbacks still need an answer.
    std::erase_if(commands_, [](const Command& c) { return c.kind == Command::Kind::insert; });
    commands_.push_back({Command::Kind::clear, visible_from_id_, nullptr, std::move(committed)});
    total_ = successful_ = latency_sum_ = prompt_tokens_ = completion_tokens_ = 0;
  }
  wake_.notify_one();
}

std::size_t HistoryStore::queued() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

HistoryStats HistoryStore::stats() const {
  std::lock_guard lock(mutex_);
  HistoryStats s;
  s.total_chats = total_;
  s.successful_chats = successful_;
  s.failed_chats = total_ - successful_;
  if (total_ > 0) {
    // Rounds to one decimal of a percent: 2 of 3 gives 2000 / 3 = 666.7, rounded to 667, then
    // 66.7.
    s.success_rate =
        std::round(static_cast<double>(successful_) * 1000.0 / static_cast<double>(total_)) / 10.0;
    s.average_latency_ms = static_cast<std::int64_t>(
        std::llround(static_cast<double>(latency_sum_) / static_cast<double>(total_)));
  }
  s.total_prompt_tokens = prompt_tokens_;
  s.total_completion_tokens = completion_tokens_;
  return s;
}

std::uint64_t HistoryStore::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::string HistoryStore::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void HistoryStore::set_retention(std::size_t retention) {
  std::lock_guard lock(mutex_);
  // With a retention of 0 the cutoff would equal the newest id and delete what was just inserted.
  // The new value is applied by the next batch that holds an insert.
  options_.retention = retention == 0 ? 1 : retention;
}

// Returns when the queue is empty and no batch is in hand, whether or not the writes succeeded;
// last_error() tells that. A `committed` callback must not call it: callbacks run while busy_ is
// still set, so the writer would wait for itself.
void HistoryStore::flush() {
  std::unique_lock lock(mutex_);
  ++flush_waiters_;
  wake_.notify_one();  // cut a linger short
  idle_.wait(lock, [this] { return commands_.empty() && !busy_; });
  --flush_waiters_;
}

// The writer's statements, prepared on first use and kept while the writer
// runs: preparing them anew for every batch cost more than its inserts. One
// that could not be prepared is tried again on the next use.
struct HistoryStore::WriterStatements {
  explicit WriterStatements(sqlite3* db) : db(db) {}

  Statement& begin() { return ready(begin_, "BEGIN IMMEDIATE"); }
  Statement& commit() { return ready(commit_, "COMMIT"); }
  Statement& rollback() { return ready(rollback_, "ROLLBACK"); }
  Statement& insert() {
    return ready(
        insert_,
        "INSERT INTO history (id, timestamp, provider, model, route_rule, latency_ms, success, prompt, "
        "response, error, prompt_tokens, completion_tokens, access_key, surface, at_ms) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  }
  // The two deletes differ at their bound: a clear carries the first id to keep, hence "<", while
  // prune() gets the last id to remove, hence "<=".
  Statement& wipe() { return ready(wipe_, "DELETE FROM history WHERE id < ?1"); }
  Statement& sum() {
    return ready(sum_,
                 "SELECT COUNT(*), COALESCE(SUM(success), 0), COALESCE(SUM(latency_ms), 0), "
                 "COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0) FROM history "
                 "WHERE id <= ?1 AND id >= ?2");
  }
  Statement& prune() { return ready(prune_, "DELETE FROM history WHERE id <= ?1"); }

  sqlite3* db;

 private:
  Statement& ready(std::optional<Statement>& slot, const char* sql) {
    if (!slot || !*slot) slot.emplace(db, sql);
    return *slot;
  }

  std::optional<Statement> begin_, commit_, rollback_, insert_, wipe_, sum_, prune_;
};

void HistoryStore::writer_loop() {
  // Lives on this thread's stack, so the statements are gone by the time the destructor has joined
  // the thread and closes the connection.
  WriterStatements statements(writer_db_);
  std::vector<Command> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      writer_waiting_ = true;
      wake_.wait(lock, [this] { return stopping_ || !commands_.empty(); });
      writer_waiting_ = false;
      if (commands_.empty()) return;  // stopping, and all written
      // Gathers more entries for up to 10 ms; stopping, a flush or a full batch ends the wait.
      // writer_waiting_ is already false, so record() does not signal for each entry meanwhile.
      wake_.wait_for(lock, kLinger,
                     [this] { return stopping_ || flush_waiters_ > 0 || commands_.size() >= kMaxBatch; });
      while (!commands_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(commands_.front()));
        commands_.pop_front();
      }
      // Set under the same lock that empties the queue; otherwise flush() could find no commands
      // and return while this batch was still unwritten.
      busy_ = true;
    }
    write_batch(batch, statements);
    batch.clear();
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    idle_.notify_all();
  }
}

// One transaction per batch: a crash leaves either all of it or none.
void HistoryStore::write_batch(std::vector<Command>& batch, WriterStatements& statements) {
  std::string error;
  std::int64_t last_insert = 0;
  for (const auto& c : batch) {
    if (c.kind == Command::Kind::insert) last_insert = c.id;
  }
  std::size_t retention = 0;
  std::int64_t visible_from = 0;
  std::int64_t unwritten_clear = 0;
  {
    std::lock_guard lock(mutex_);
    retention = options_.retention;
    visible_from = visible_from_id_;
    unwritten_clear = unwritten_clear_;
  }
  // IMMEDIATE takes the write lock at the start, so a conflict with another writer shows here and
  // not halfway through the batch.
  auto begun = statements.begin().run(writer_db_);
  bool ok = begun.has_value();
  if (!ok) error = begun.error().message;
  if (ok) {
    Statement& insert = statements.insert();
    Statement& wipe = statements.wipe();
    ok = insert && wipe;
    // A clear whose transaction failed earlier is repeated first. Inserts recorded after that
    // clear have ids at or above its bound, so this delete spares them.
    if (ok && unwritten_clear > 0) {
      wipe.bind(1, unwritten_clear);
      ok = wipe.step() == SQLITE_DONE;
    }
    for (const auto& c : batch) {
      if (!ok) break;
      if (c.kind == Command::Kind::clear) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        sqlite3_reset(wipe.get());
        wipe.bind(1, c.id);
        ok = wipe.step() == SQLITE_DONE;
        continue;
      }
      // The entry stays in the batch until the bindings are cleared below.
      const HistoryEntry& e = *c.entry;
      sqlite3_reset(insert.get());
      insert.bind(1, c.id);
      insert.bind_unowned(2, e.timestamp);
      insert.bind_unowned(3, e.provider);
      insert.bind_unowned(4, e.model);
      insert.bind_unowned(5, e.route_rule);
      insert.bind(6, e.latency_ms);
      insert.bind(7, static_cast<std::int64_t>(e.success ? 1 : 0));
      insert.bind_unowned(8, e.prompt);
      insert.bind_unowned(9, e.response);
      insert.bind_unowned(10, e.error);
      insert.bind(11, e.prompt_tokens);
      insert.bind(12, e.completion_tokens);
      insert.bind_unowned(13, e.access_key);
      insert.bind_unowned(14, e.surface);
      insert.bind(15, e.at_ms);
      ok = insert.step() == SQLITE_DONE;
    }
    // The message is read before the resets, since later calls on the connection may replace it.
    if (!ok) error = sqlite3_errmsg(writer_db_);
    if (insert) {
      sqlite3_reset(insert.get());
      // The statement outlives the batch, so its pointers into the entries' texts must be dropped
      // before the batch is freed.
      sqlite3_clear_bindings(insert.get());
    }
    if (wipe) sqlite3_reset(wipe.get());
  }

  // Retention: ids are handed out in order, so the newest N are the N
  // highest. What leaves the table leaves the totals too.
  std::int64_t gone_total = 0, gone_success = 0, gone_latency = 0, gone_prompt = 0, gone_completion = 0;
  if (ok && last_insert > 0 && static_cast<std::size_t>(last_insert) > retention) {
    // With last_insert 1500 and a retention of 1000 the cutoff is 500, leaving ids 501 to 1500.
    // The cut counts ids, not rows, so gaps in the numbering count as well.
    const std::int64_t cutoff = last_insert - static_cast<std::int64_t>(retention);
    Statement& sum = statements.sum();
    Statement& prune = statements.prune();
    ok = sum && prune;
    if (ok) {
      sum.bind(1, cutoff);
      // Rows below visible_from left the totals when clear() set them to zero, so they are not
      // summed here.
      sum.bind(2, visible_from);
      ok = sum.step() == SQLITE_ROW;
      if (ok) {
        gone_total = sum.int_at(0);
        gone_success = sum.int_at(1);
        gone_latency = sum.int_at(2);
        gone_prompt = sum.int_at(3);
        gone_completion = sum.int_at(4);
        prune.bind(1, cutoff);
        ok = prune.step() == SQLITE_DONE;
      }
    }
    if (!ok) error = sqlite3_errmsg(writer_db_);
    if (sum) sqlite3_reset(sum.get());
    if (prune) sqlite3_reset(prune.get());
  }
  if (ok) {
    auto committed = statements.commit().run(writer_db_);
    ok = committed.has_value();
    if (!ok) error = committed.error().message;
  }
  // If BEGIN itself failed there is no transaction to undo; the rollback's own error is ignored
  // and the first one is kept.
  if (!ok) (void)statements.rollback().run(writer_db_);

  std::int64_t newest_clear = 0;
  for (const auto& c : batch) {
    if (c.kind == Command::Kind::clear) newest_clear = c.id;
  }
  {
    std::lock_guard lock(mutex_);
    if (ok) {
      unwritten_clear_ = 0;
      last_error_.clear();  // the disk takes writes again
      total_ -= gone_total;
      successful_ -= gone_success;
      latency_sum_ -= gone_latency;
      prompt_tokens_ -= gone_prompt;
      completion_tokens_ -= gone_completion;
    } else {
      // Lost entries must not linger in the totals either.
      last_error_ = error;
      // The highest bound is enough, as deleting below 96 also covers an earlier clear at 50. The
      // next batch carries it out.
      unwritten_clear_ = std::max(unwritten_clear_, newest_clear);
      for (const auto& c : batch) {
        // A failed batch is not tried again. Entries older than a clear made in the meantime were
        // already zeroed out of the totals, so taking them off again would count them twice.
        if (c.kind == Command::Kind::insert && c.id >= visible_from_id_) count(*c.entry, -1);
      }
    }
    while (!pending_.empty() && pending_.front().id <= last_insert) pending_.pop_front();
  }
  // Told outside the lock: an answer to a client may go from here.
  for (auto& c : batch) {
    if (!c.committed) continue;
    if (ok) {
      c.committed(Ok());
    } else {
      c.committed(Fail(ErrorKind::unavailable, error));
    }
  }
}

}  // namespace qz::gateway
