// A gateway's connection to its shared store: the store threads, the store
// key, the change listener, and whether the database can be reached now.
// The parts of the shared state (settings, providers, rules, keys, usage,
// history) each keep a snapshot of their own and use this to write.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "state/postgresql/change_notices.h"
#include "state/postgresql/store_key.h"
#include "state/postgresql/store_pool.h"

namespace qz::gateway {

class SharedStore {
 public:
  struct Options {
    std::string url;
    std::filesystem::path key_file;
    int threads = 3;
    // Start-up while the database is away: told each time it retries
    // (with the reason), and asked whether to stop waiting. Without
    // `keep_waiting` the first failure is the answer.
    std::function<void(const std::string& reason)> waiting;
    std::function<bool()> keep_waiting;
  };
  // Reads the key file, reaches the database, migrates its schema and
  // proves the key against it. Errors name the file or the store (never
  // the password).
  static Result<std::unique_ptr<SharedStore>> open(Options options);
  ~SharedStore();
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  StorePool& pool() { return *pool_; }
  const StoreKey& key() const { return key_; }
  const std::string& url() const { return options_.url; }
  std::string redacted_url() const;
  // The access keys' hashing secret, read when the store was opened.
  const std::string& access_key_secret() const { return access_key_secret_; }

  // Runs `work` on a store thread and waits for it, at most `bound`. While
  // the database is away it answers at once: an unavailable error saying
  // that shared settings cannot change until the store is back.
  template <typename T>
  Result<T> run(std::function<Result<T>(PgConnection&)> work,
                std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    if (degraded()) return Fail(away_error());
    auto future = pool_->run<T>(std::move(work));
    if (future.wait_for(bound) != std::future_status::ready) {
      mark_away("the database did not answer within " + std::to_string(bound.count()) + " ms");
      return Fail(away_error());
    }
    auto result = future.get();
    if (!result && !pool_->reachable()) {
      mark_away(result.error().message);
      return Fail(away_error());
    }
    return result;
  }
  // Like run(), without the early answer while away (reads that may be
  // tried anyway, and the store's own retries).
  template <typename T>
  Result<T> try_run(std::function<Result<T>(PgConnection&)> work,
                    std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    auto future = pool_->run<T>(std::move(work));
    if (future.wait_for(bound) != std::future_status::ready) {
      return Fail(ErrorKind::unavailable, "the database did not answer in time");
    }
    return future.get();
  }

  // "" while the database is reachable; otherwise why it is not.
  bool degraded() const { return degraded_.load(); }
  std::string degraded_reason() const;
  void mark_away(const std::string& reason);
  void mark_back();
  // Told once when the store goes away and once when it is back.
  void on_state(std::function<void(bool away, const std::string& reason)> callback);

  // Starts listening for changes: `changed` with the part a notice names,
  // `reload_all` after each (re)connection. Both run on the listener's
  // thread; they may use run().
  void listen(std::function<void(const std::string& what)> changed, std::function<void()> reload_all);

 private:
  SharedStore(Options options, StoreKey key);
  Error away_error() const;

  Options options_;
  StoreKey key_;
  std::string access_key_secret_;
  std::unique_ptr<StorePool> pool_;
  std::unique_ptr<ChangeListener> listener_;
  std::atomic<bool> degraded_{false};
  mutable std::mutex mutex_;
  std::string reason_;
  std::function<void(bool, const std::string&)> state_callback_;
};

}  // namespace qz::gateway
