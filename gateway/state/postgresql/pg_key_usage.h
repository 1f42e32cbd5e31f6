// Key usage and limits of a shared store: each admission is one atomic
// statement in the database (SharedLimits), so rpm, tpd and max_streams
// hold across every gateway of the store. While the database cannot be
// reached, this gateway falls back on limits of its own (a KeyLimiter in
// memory) and says so in the service log once a minute; what it admitted
// that way is settled there too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "state/files/key_limits.h"
#include "state/key_usage.h"
#include "state/postgresql/shared_limits.h"
#include "state/postgresql/shared_store.h"

namespace qz::gateway {

class PgKeyUsage final : public KeyUsage {
 public:
  struct Options {
    std::string instance;  // unique per process: names its stream leases
    // The longest an admission waits for the database before this
    // gateway decides by itself.
    std::chrono::milliseconds admit_bound{500};
    std::function<void(const std::string& message)> warn;  // the service log
  };
  PgKeyUsage(SharedStore& store, Options options);
  ~PgKeyUsage() override;
  PgKeyUsage(const PgKeyUsage&) = delete;
  PgKeyUsage& operator=(const PgKeyUsage&) = delete;

  Decision admit(const AccessKey& key, bool stream, std::int64_t reserve, std::int64_t now_ms) override;
  void stream_ended(const std::string& key_id) override;
  void settle(const std::string& key_id, std::int64_t reserved, std::optional<std::int64_t> prompt_tokens,
              std::optional<std::int64_t> completion_tokens, bool failed, std::int64_t now_ms) override;
  Json usage_json(const AccessKey& key, std::int64_t now_ms) const override;
  void forget(const std::string& key_id) override;
  Result<void> save() override { return Ok(); }

 private:
  struct Held {
    std::deque<std::string> days;     // shared admissions not yet settled, by their UTC day
    std::deque<std::string> leases;   // shared stream leases still open
    std::int64_t local_requests = 0;  // admitted by the local limits, not yet settled
    std::int64_t local_streams = 0;
  };
  void warn_local();
  void tick_loop();

  SharedStore& store_;
  Options options_;
  KeyLimiter local_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Held> held_;  // by key identity
  std::chrono::steady_clock::time_point last_warning_{};
  // Settlements the database did not take; retried until it does.
  std::deque<std::function<Result<void>(PgConnection&)>> unsettled_;
  std::thread ticker_;
  // Last: destroyed first, it waits for its jobs, whose callbacks use the
  // members above.
  SharedLimits limits_;
};

}  // namespace qz::gateway
