// The stored responses in a table of the gateway's SQLite database, read
// and written by one thread of the store's own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/result.h"
#include "state/response_store.h"

struct sqlite3;

namespace qz::gateway {

class SqliteResponseStore : public ResponseStore {
 public:
  struct Options {
    std::filesystem::path database;
    int retention_days = 30;
    std::size_t queue_capacity = 4'096;  // calls waiting for the thread
    // A conversation longer than this, in responses or in bytes, is not
    // read back: the request answers an error rather than exhausting memory.
    std::size_t max_chain = 10'000;
    std::size_t max_chain_bytes = 64 * 1024 * 1024;
  };

  static Result<std::unique_ptr<SqliteResponseStore>> open(Options options);
  ~SqliteResponseStore() override;  // runs what is queued, then stops
  SqliteResponseStore(const SqliteResponseStore&) = delete;
  SqliteResponseStore& operator=(const SqliteResponseStore&) = delete;

  void save(StoredResponse response, std::function<void(bool)> done) override;
  void find(std::string id, std::string access_key,
            std::function<void(std::optional<StoredResponse>)> done) override;
  void conversation(std::string id, std::string access_key,
                    std::function<void(std::optional<std::vector<StoredResponse>>)> done) override;
  void remove(std::string id, std::string access_key, std::function<void(bool)> done) override;
  void set_retention_days(int days) override { retention_days_ = days; }

 private:
  using Task = std::function<void(sqlite3*)>;
  SqliteResponseStore(Options options, sqlite3* db);
  // Queues the task; false when the queue is full.
  bool post(Task task);
  void loop();
  std::int64_t oldest_kept() const;  // created_at of the oldest response still kept
  std::optional<StoredResponse> row(sqlite3* db, const std::string& id, const std::string& key) const;

  Options options_;
  sqlite3* db_;
  std::atomic<int> retention_days_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qz::gateway
