// Per-key limits held across every gateway of a store, exact because each
// admission is one atomic statement on the key's row (an upsert whose
// condition the server checks on the row's newest version, under its row
// lock), never a read followed by a write:
//   rpm          the admission times of the key's last `rpm` requests; a
//                request is admitted when fewer are within the last 60 s.
//   tpd          the day's used tokens plus those reserved by requests still
//                running; admission reserves the request's max_tokens (or
//                the default), and the end settles it with the reported
//                usage.
//   max_streams  leases, one per open stream, each renewed while its stream
//                runs; a lease that is not renewed (its gateway died) lapses
//                after kLeaseMs and its slot is free again.
// The times are the database's clock, so gateways' clocks need not agree.
//
// When a later check refuses, what the earlier ones took is given back; in
// that short window a concurrent request may be refused that would have
// fitted, never admitted one too many.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "common/result.h"
#include "state/postgresql/pg_connection.h"
#include "state/postgresql/store_pool.h"

namespace qz::gateway {

// A lease lapses this long after its last renewal; renewals come every
// kLeaseRenewMs, so a dead gateway's slots are free within kLeaseMs.
constexpr std::int64_t kLeaseMs = 20'000;
constexpr std::int64_t kLeaseRenewMs = 5'000;

struct KeyLimitsView {
  std::string name;  // for the messages
  std::optional<std::int64_t> rpm, tpd, max_streams;
  std::string id;  // the key's identity, which its counters are kept by; "": the name
};

struct SharedAdmission {
  bool allowed = true;
  std::string limit;  // "rpm", "tpd" or "max_streams" when refused
  std::int64_t retry_after_seconds = 0;
  std::string message;
  // What the end of the request gives back.
  std::string day;  // the UTC day its tokens count on, "YYYY-MM-DD"
  std::int64_t reserved_tokens = 0;
  std::string lease;  // the stream's lease; "" for none
};

// A key's usage for the last `days` UTC days, newest first (days without
// any as zeros), in the form GET /access-keys/{name}/usage answers.
Result<Json> key_usage_days(PgConnection& conn, const std::string& name, int days);

class SharedLimits {
 public:
  struct Options {
    std::string instance;  // this gateway's name in lease ids (unique per process)
    std::int64_t lease_ms = kLeaseMs;
    std::int64_t renew_ms = kLeaseRenewMs;
  };
  SharedLimits(StorePool& pool, Options options);
  // Stops renewing (leases then lapse unless ended) and waits for the
  // jobs it posted.
  ~SharedLimits();
  SharedLimits(const SharedLimits&) = delete;
  SharedLimits& operator=(const SharedLimits&) = delete;

  using Done = std::function<void(Result<SharedAdmission>)>;
  // Counts the request (the key's usage) and checks its limits; for a
  // stream, holds a lease until end_stream. reserve_tokens: the request's
  // max_tokens or the default. done runs on a store thread.
  void admit(const KeyLimitsView& key, bool stream, std::int64_t reserve_tokens, Done done);
  // At the end of an admitted request: gives back its reservation and adds
  // the reported usage (negative: unknown), and ends its stream's lease.
  void finish(const std::string& key_id, const SharedAdmission& admission, std::int64_t prompt_tokens,
              std::int64_t completion_tokens, bool failed, std::function<void(Result<void>)> done = {});

  // The statements themselves, for the pool's threads (and the tests).
  Result<SharedAdmission> admit_now(PgConnection& conn, const KeyLimitsView& key, bool stream,
                                    std::int64_t reserve_tokens);
  Result<void> finish_now(PgConnection& conn, const std::string& key_name, const SharedAdmission& admission,
                          std::int64_t prompt_tokens, std::int64_t completion_tokens, bool failed);
  // Renews every lease this gateway holds; how many the store still had.
  Result<std::int64_t> renew_now(PgConnection& conn);

 private:
  void renew_loop();
  // Posts work that uses this object; the destructor waits for all of it.
  void post(std::function<void(Result<PgConnection*>)> work);

  StorePool& pool_;
  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  int in_flight_ = 0;  // posted jobs not yet finished
  std::uint64_t next_lease_ = 1;
  std::map<std::string, std::string> leases_;  // lease -> key name
  std::thread renewer_;
};

}  // namespace qz::gateway
