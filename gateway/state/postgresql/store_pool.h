// A few store threads, each with one connection to the database, that run
// the store's statements so that no event loop ever waits for the network
// or the server. Callers hand in a job and get its result through a future
// or a callback, which runs on the store thread.
//
// A thread connects when its first job comes and again after the server
// went away; a job that finds no connection gets the connect error (an
// unavailable Error) without waiting longer than the connect timeout.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "state/postgresql/pg_connection.h"

namespace qz::gateway {

class StorePool {
 public:
  struct Options {
    std::string url;
    int threads = 3;
  };
  explicit StorePool(Options options);
  // Jobs still queued get an unavailable error; running ones finish.
  ~StorePool();
  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;

  // job runs on a store thread with a live connection, or gets the reason
  // there is none.
  using Job = std::function<void(Result<PgConnection*>)>;
  void post(Job job);

  template <typename T>
  std::future<Result<T>> run(std::function<Result<T>(PgConnection&)> work) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    post([promise, work = std::move(work)](Result<PgConnection*> conn) {
      if (!conn) {
        promise->set_value(Fail(conn.error()));
      } else {
        promise->set_value(work(**conn));
      }
    });
    return future;
  }

  // Whether the last connection attempt or statement reached the server.
  bool reachable() const { return reachable_.load(); }

 private:
  void thread_loop();

  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::atomic<bool> reachable_{true};
  std::vector<std::thread> threads_;
};

}  // namespace qz::gateway
