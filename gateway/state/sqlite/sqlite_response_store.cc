/*
 * Keeps responses in a SQLite table and runs every query after setup on one worker thread. The
 * public calls wrap their work in a task, post() queues it, and loop() takes tasks in order and
 * hands them the connection, so a find queued after a save sees its row. The done callback runs on
 * the worker, or on the caller's thread with a failure value when post() refuses. Reads and
 * removals match the access key and the retention cutoff as well as the id.
 */
#include "state/sqlite/sqlite_response_store.h"

#include "state/sqlite/sqlite_statement.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace qz::gateway {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS responses ("
    " id TEXT PRIMARY KEY,"
    " access_key TEXT NOT NULL,"
    " previous_id TEXT NOT NULL,"
    " created_at INTEGER NOT NULL,"
    " input_items TEXT NOT NULL,"
    " response TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS responses_created_at ON responses(created_at);";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::unique_ptr<SqliteResponseStore>> SqliteResponseStore::open(Options options) {
  std::error_code ec;
  std::filesystem::create_directories(options.database.parent_path(), ec);
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(options.database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close. The handle can be
    // null when SQLite could not allocate it.
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Fail(ErrorKind::unavailable, "cannot open the database " + options.database.string() + ": " + why);
  }
  // Conversations are private to the user.
  ::chmod(options.database.c_str(), 0600);
  sqlite3_busy_timeout(db, 5000);
  char* msg = nullptr;
  // The second call is skipped when the first fails, so at most one message is set and one free is
  // enough.
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, &msg) !=
          SQLITE_OK ||
      sqlite3_exec(db, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string why = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    sqlite3_close(db);
    return Fail(ErrorKind::unavailable,
                "cannot prepare the stored responses in " + options.database.string() + ": " + why);
  }
  std::unique_ptr<SqliteResponseStore> store(new SqliteResponseStore(std::move(options), db));
  // The thread starts last, once the tables exist and the object is complete. Moving the
  // unique_ptr to the caller leaves the raw pointer valid.
  store->thread_ = std::thread([s = store.get()] { s->loop(); });
  return store;
}

SqliteResponseStore::SqliteResponseStore(Options options, sqlite3* db)
    : options_(std::move(options)), db_(db), retention_days_(options_.retention_days) {}

SqliteResponseStore::~SqliteResponseStore() {
  {
    // Set under the lock so the worker cannot miss the wake-up between testing its condition and
    // going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The join must come before the close, because queued tasks still use the connection.
  if (thread_.joinable()) thread_.join();
  sqlite3_close(db_);
}

bool SqliteResponseStore::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || tasks_.size() >= options_.queue_capacity) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void SqliteResponseStore::loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // Reached with an empty queue only when stopping, so tasks already accepted still run and
      // call their callbacks.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Run without the lock, so callers can queue meanwhile and a callback may itself call the
    // store.
    task(db_);
  }
}

std::int64_t SqliteResponseStore::oldest_kept() const {
  // With 30 days the cutoff is 2,592,000 seconds ago. It is read anew for each query, so a changed
  // retention also applies to tasks already queued.
  return unix_now() - static_cast<std::int64_t>(retention_days_.load()) * 86'400;
}

std::optional<StoredResponse> SqliteResponseStore::row(sqlite3* db, const std::string& id,
                                                       const std::string& key) const {
  Statement q(db,
              "SELECT previous_id, created_at, input_items, response FROM responses "
              "WHERE id = ?1 AND access_key = ?2 AND created_at > ?3");
  q.bind(1, id);
  q.bind(2, key);
  q.bind(3, oldest_kept());
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return StoredResponse{id, key, q.text_at(0), q.int_at(1), q.text_at(2), q.text_at(3)};
}

void SqliteResponseStore::save(StoredResponse response, std::function<void(bool)> done) {
  auto task = [this, r = std::move(response), done](sqlite3* db) {
    // Expired responses go as new ones come: the table never outgrows the
    // retention by more than a day's worth of idle time.
    Statement purge(db, "DELETE FROM responses WHERE created_at <= ?1");
    // The cutoff itself counts as expired: the purge takes it with <= and reads skip it with >.
    purge.bind(1, oldest_kept());
    purge.step();
    Statement insert(
        db,
        "INSERT OR REPLACE INTO responses (id, access_key, previous_id, created_at, input_items, response)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, r.id);
    insert.bind(2, r.access_key);
    insert.bind(3, r.previous_id);
    insert.bind(4, r.created_at);
    insert.bind(5, r.input_items);
    insert.bind(6, r.response);
    done(insert.step() == SQLITE_DONE);
  };
  // The task holds a copy of done, which leaves this one callable when the queue refuses.
  if (!post(std::move(task))) done(false);
}

void SqliteResponseStore::find(std::string id, std::string access_key,
                               std::function<void(std::optional<StoredResponse>)> done) {
  auto task = [this, id = std::move(id), key = std::move(access_key), done](sqlite3* db) {
    done(row(db, id, key));
  };
  if (!post(std::move(task))) done(std::nullopt);
}

void SqliteResponseStore::conversation(std::string id, std::string access_key,
                                       std::function<void(std::optional<std::vector<StoredResponse>>)> done) {
  auto task = [this, id = std::move(id), key = std::move(access_key), done](sqlite3* db) {
    std::vector<StoredResponse> chain;
    std::size_t bytes = 0;
    // Follows previous_id back from the newest response until it is empty. A missing, expired or
    // foreign link fails the whole conversation, and max_chain also ends a cycle. An empty id
    // gives an empty chain.
    for (std::string at = id; !at.empty();) {
      auto found = row(db, at, key);
      if (!found || chain.size() >= options_.max_chain) return done(std::nullopt);
      bytes += found->input_items.size() + found->response.size();
      if (bytes > options_.max_chain_bytes) return done(std::nullopt);
      // Copied before the row is moved into the chain.
      at = found->previous_id;
      chain.push_back(std::move(*found));
    }
    std::reverse(chain.begin(), chain.end());
    done(std::move(chain));
  };
  if (!post(std::move(task))) done(std::nullopt);
}

void SqliteResponseStore::remove(std::string id, std::string access_key, std::function<void(bool)> done) {
  auto task = [this, id = std::move(id), key = std::move(access_key), done](sqlite3* db) {
    Statement q(db, "DELETE FROM responses WHERE id = ?1 AND access_key = ?2 AND created_at > ?3");
    q.bind(1, id);
    q.bind(2, key);
    q.bind(3, oldest_kept());
    // A DELETE that matches nothing also ends in SQLITE_DONE, so the change count tells whether a
    // row went. The step is tested first because a failed one leaves an earlier count.
    done(q.step() == SQLITE_DONE && sqlite3_changes(db) > 0);
  };
  if (!post(std::move(task))) done(false);
}

}  // namespace qz::gateway
