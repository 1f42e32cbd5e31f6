/*
 * Runs posted jobs on a fixed set of threads, each keeping its connection in a local variable, so
 * no two threads share one. post() queues under mutex_ and wakes a thread, which takes the oldest
 * job and calls it with the lock released. Once stopping_ is set, jobs that have not started are
 * answered with an error.
 */
#include "state/postgresql/store_pool.h"

#include <algorithm>

namespace qz::gateway {

StorePool::StorePool(Options options) : options_(std::move(options)) {
  for (int i = 0; i < std::max(1, options_.threads); ++i) threads_.emplace_back([this] { thread_loop(); });
}

StorePool::~StorePool() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out under the lock but answered after the joins without it, so a job that calls post()
    // does not deadlock.
    left.swap(jobs_);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  for (auto& job : left) job(Fail(ErrorKind::unavailable, "the store is closing"));
}

void StorePool::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      // A moved-from std::function has an unspecified state; the explicit null tells the test
      // below that the job was queued.
      job = nullptr;
    }
  }
  if (job) {
    job(Fail(ErrorKind::unavailable, "the store is closing"));
    return;
  }
  wake_.notify_one();
}

void StorePool::thread_loop() {
  std::unique_ptr<PgConnection> conn;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (conn && !conn->healthy()) conn.reset();
    if (!conn) {
      auto made = PgConnection::connect(options_.url);
      if (!made) {
        reachable_ = false;
        job(Fail(made.error()));
        continue;
      }
      conn = std::move(*made);
    }
    job(conn.get());
    // A statement that lost the server leaves the connection broken; the
    // next job makes a new one.
    reachable_ = conn->healthy();
    if (!conn->healthy()) conn.reset();
  }
}

}  // namespace qz::gateway
