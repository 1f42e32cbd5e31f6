/*
 * Admits requests against per-key limits kept in PostgreSQL and settles them when they end. admit
 * and finish hand their work to the pool, where admit_now takes a rate slot, then the day's
 * tokens, then a stream lease; a later step that refuses gives back what the earlier ones took.
 * The SharedAdmission has to reach finish unchanged, since it names the day, reservation and lease
 * to release. A background thread renews the leases listed in leases_, and mutex_ guards that
 * list, the lease counter, the stop flag and the count of posted jobs.
 */
#include "state/postgresql/shared_limits.h"

#include <algorithm>
#include <vector>

namespace qz::gateway {
namespace {

// The database's clock in ms, the one every gateway of a store shares.
#define QZ_NOW_MS "(extract(epoch FROM clock_timestamp()) * 1000)::bigint"

// Admitted when fewer than $2 of the kept times lie within the last minute;
// the window keeps only the newest $2 times, so a key's row stays small.
const char* kAdmitRate =
    "INSERT INTO qz_rate_windows AS w (key_name, admitted_ms) VALUES ($1, ARRAY[" QZ_NOW_MS
    "]) "
    "ON CONFLICT (key_name) DO UPDATE SET admitted_ms = "
    " w.admitted_ms[greatest(1, cardinality(w.admitted_ms) - $2::int + 2):] || excluded.admitted_ms[1] "
    "WHERE cardinality(w.admitted_ms) < $2::int "
    " OR w.admitted_ms[cardinality(w.admitted_ms) - $2::int + 1] <= excluded.admitted_ms[1] - 60000 "
    "RETURNING admitted_ms[cardinality(admitted_ms)]";
// Only for the refusal's Retry-After: when the oldest counted time leaves.
const char* kRateRetry =
    "SELECT admitted_ms[greatest(1, cardinality(admitted_ms) - $2::int + 1)] + 60000 - " QZ_NOW_MS
    " FROM qz_rate_windows WHERE key_name = $1";
// Takes back exactly one occurrence of a time (two admissions may share a
// millisecond).
const char* kUndoRate =
    "UPDATE qz_rate_windows SET admitted_ms = "
    " admitted_ms[:array_position(admitted_ms, $2::bigint) - 1] || "
    " admitted_ms[array_position(admitted_ms, $2::bigint) + 1:] "
    "WHERE key_name = $1 AND $2::bigint = ANY(admitted_ms)";

// Counts the request and reserves its tokens when the day's used and
// reserved tokens are below tpd ($3; NULL: no limit).
const char* kAdmitTokens =
    "INSERT INTO qz_key_days AS d (key_name, day, requests, reserved_tokens) "
    "VALUES ($1, (now() AT TIME ZONE 'UTC')::date, 1, $2) "
    "ON CONFLICT (key_name, day) DO UPDATE SET requests = d.requests + 1, "
    " reserved_tokens = d.reserved_tokens + $2 "
    "WHERE $3::bigint IS NULL OR d.prompt_tokens + d.completion_tokens + d.reserved_tokens < $3::bigint "
    "RETURNING day::text";
// Rounded up, so 0.4 s before midnight UTC gives 1 rather than 0.
const char* kSecondsToTomorrow =
    "SELECT ceil(extract(epoch FROM (date_trunc('day', now() AT TIME ZONE 'UTC') + interval '1 day') - "
    "(now() AT TIME ZONE 'UTC')))::bigint";
// $6 is 1 when admit_now withdraws a request whose stream got no lease, and 0 at a normal end.
// Ending a request that reserved 500 tokens and used 120 + 80 lowers reserved_tokens by 500 and
// raises the used counts by 200.
const char* kSettleTokens =
    "UPDATE qz_key_days SET requests = requests - $6, reserved_tokens = greatest(0, reserved_tokens - $3), "
    " prompt_tokens = prompt_tokens + $4, completion_tokens = completion_tokens + $5, "
    " failures = failures + $7 "
    "WHERE key_name = $1 AND day = $2::date";

// Fewer than $3 unexpired leases: drops the lapsed ones and adds $2.
const char* kAdmitStream =
    "INSERT INTO qz_stream_leases AS l (key_name, leases) "
    "VALUES ($1, jsonb_build_object($2::text, " QZ_NOW_MS
    " + $4::bigint)) "
    "ON CONFLICT (key_name) DO UPDATE SET leases = "
    " (SELECT coalesce(jsonb_object_agg(e.k, e.v), '{}'::jsonb) FROM jsonb_each(l.leases) AS e(k, v) "
    "  WHERE e.v::bigint > (excluded.leases ->> $2::text)::bigint - $4::bigint) || excluded.leases "
    "WHERE (SELECT count(*) FROM jsonb_each(l.leases) AS e(k, v) "
    "  WHERE e.v::bigint > (excluded.leases ->> $2::text)::bigint - $4::bigint) < $3::bigint "
    "RETURNING 1";
// Removing a lease that an admission has already dropped as lapsed changes nothing and is no
// error.
const char* kEndStream = "UPDATE qz_stream_leases SET leases = leases - $2::text WHERE key_name = $1";
// $1: the leases; their keys' rows get a new expiry for each of them.
const char* kRenewStreams =
    "UPDATE qz_stream_leases AS l SET leases = l.leases || "
    " (SELECT jsonb_object_agg(e.k, " QZ_NOW_MS
    " + $2::bigint) FROM jsonb_each(l.leases) AS e(k, v) "
    "  WHERE e.k = ANY($1::text[])) "
    "WHERE l.leases ?| $1::text[] "
    "RETURNING (SELECT count(*) FROM jsonb_object_keys(l.leases) AS k WHERE k = ANY($1::text[]))";

#undef QZ_NOW_MS

}  // namespace

// renewer_ is the last member declared, so the mutex, the flag and the lease map exist before its
// thread enters renew_loop.
SharedLimits::SharedLimits(StorePool& pool, Options options)
    : pool_(pool), options_(std::move(options)), renewer_([this] { renew_loop(); }) {}

SharedLimits::~SharedLimits() {
  {
    // Set under the mutex, so the renewer cannot miss it between testing the flag and going to
    // sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined before the wait below, because the renewer may post one more job until it ends.
  renewer_.join();
  std::unique_lock lock(mutex_);
  // A done callback must not destroy this object: its own job still counts as in flight, and this
  // wait would not end.
  wake_.wait(lock, [this] { return in_flight_ == 0; });
}

void SharedLimits::post(std::function<void(Result<PgConnection*>)> work) {
  {
    // Counted before the pool gets the job; otherwise the destructor could see zero while a job is
    // on its way.
    std::lock_guard lock(mutex_);
    ++in_flight_;
  }
  pool_.post([this, work = std::move(work)](Result<PgConnection*> conn) {
    work(std::move(conn));
    // Held past the notify, so the destructor cannot go on to destroy mutex_ and wake_ while they
    // are in use here.
    std::lock_guard lock(mutex_);
    --in_flight_;
    wake_.notify_all();
  });
}

Result<SharedAdmission> SharedLimits::admit_now(PgConnection& conn, const KeyLimitsView& key, bool stream,
                                                std::int64_t reserve_tokens) {
  SharedAdmission a;
  const std::string& name = key.name;
  const std::string& row = key.id.empty() ? key.name : key.id;
  std::optional<std::int64_t> rate_time;
  auto undo_rate = [&] {
    if (rate_time) (void)conn.exec(kUndoRate, PgParams().add(row).add(*rate_time));
  };

  if (key.rpm) {
    auto admitted = conn.exec(kAdmitRate, PgParams().add(row).add(*key.rpm));
    if (!admitted) return Fail(admitted.error());
    // The upsert returns no row when its WHERE fails, which is how the statement refuses; the
    // window is then unchanged and needs no undo.
    if (admitted->rows() == 0) {
      auto retry = conn.exec(kRateRetry, PgParams().add(row).add(*key.rpm));
      const std::int64_t ms = retry && retry->rows() ? retry->int64(0, 0) : 1000;
      a.allowed = false;
      a.limit = "rpm";
      // Rounds up to whole seconds. With rpm 3, times 10000, 40000 and 50000 and the clock at
      // 55000, the oldest leaves in 15000 ms, so 15; 1001 ms gives 2. The floor of 1 covers a time
      // that left between the two statements.
      a.retry_after_seconds = std::max<std::int64_t>(1, (ms + 999) / 1000);
      a.message = "Access key \"" + name + "\" reached its limit of " + std::to_string(*key.rpm) +
                  " requests per minute (rpm).";
      return a;
    }
    rate_time = admitted->int64(0, 0);
  }

  // Without a tpd nothing is reserved, but the statement below still runs, as it also counts the
  // request in the day's usage.
  const std::int64_t reserve = key.tpd ? std::max<std::int64_t>(0, reserve_tokens) : 0;
  auto tokens = conn.exec(kAdmitTokens, PgParams().add(row).add(reserve).add(key.tpd));
  if (!tokens) {
    undo_rate();
    return Fail(tokens.error());
  }
  if (tokens->rows() == 0) {
    // The slot can go back without loss: a time the window dropped to make room was already a
    // minute old.
    undo_rate();
    auto wait = conn.exec(kSecondsToTomorrow);
    a.allowed = false;
    a.limit = "tpd";
    a.retry_after_seconds = std::max<std::int64_t>(1, wait && wait->rows() ? wait->int64(0, 0) : 1);
    a.message = "Access key \"" + name + "\" has used its " + std::to_string(*key.tpd) +
                " tokens for today (tpd); the budget renews at 00:00 UTC.";
    return a;
  }
  a.day = tokens->text(0, 0);
  a.reserved_tokens = reserve;

  // A key without max_streams gets no lease, so its streams are neither counted nor renewed.
  if (stream && key.max_streams) {
    std::string lease;
    {
      std::lock_guard lock(mutex_);
      // Instance "gw1" and counter 7 give "gw1-7". Two gateways with the same instance name would
      // overwrite each other's leases in a key's row.
      lease = options_.instance + "-" + std::to_string(next_lease_++);
    }
    // The statement finds the current time by subtracting lease_ms from the new lease's expiry:
    // 120000 - 20000 = 100000, and leases expiring at or before that no longer count.
    auto slot =
        conn.exec(kAdmitStream, PgParams().add(row).add(lease).add(*key.max_streams).add(options_.lease_ms));
    if (!slot || slot->rows() == 0) {
      // Both earlier steps are withdrawn, whether the statement failed or refused. The settle call
      // has to come before a is reset below, since it needs a.day.
      undo_rate();
      (void)conn.exec(kSettleTokens, PgParams().add(row).add(a.day).add(reserve).add(0).add(0).add(1).add(0));
      if (!slot) return Fail(slot.error());
      // Clears the day and reservation just given back, so that finishing this refused admission
      // would not settle them twice.
      a = SharedAdmission{};
      a.allowed = false;
      a.limit = "max_streams";
      a.retry_after_seconds = 1;
      a.message = "Access key \"" + name + "\" has " + std::to_string(*key.max_streams) +
                  " streams open already, its limit (max_streams).";
      return a;
    }
    a.lease = lease;
    std::lock_guard lock(mutex_);
    leases_[lease] = name;
  }
  return a;
}

// key_name has to be the row admit_now used, the key's id or, when that is empty, its name. With
// another value the updates match no row and still report success.
Result<void> SharedLimits::finish_now(PgConnection& conn, const std::string& key_name,
                                      const SharedAdmission& admission, std::int64_t prompt_tokens,
                                      std::int64_t completion_tokens, bool failed) {
  if (!admission.lease.empty()) {
    {
      // Taken off the list first, so later renewals leave it out. One already under way cannot
      // bring it back, as kRenewStreams changes only leases still in the row.
      std::lock_guard lock(mutex_);
      leases_.erase(admission.lease);
    }
    if (auto ended = conn.exec(kEndStream, PgParams().add(key_name).add(admission.lease)); !ended) {
      return Fail(ended.error());
    }
  }
  // A refused admission has no day, hence nothing to settle.
  if (admission.day.empty()) return Ok();
  // The tokens count on the day the request was admitted, where its
  // reservation was taken.
  auto settled = conn.exec(kSettleTokens, PgParams()
                                              .add(key_name)
                                              .add(admission.day)
                                              .add(admission.reserved_tokens)
                                              .add(std::max<std::int64_t>(0, prompt_tokens))
                                              .add(std::max<std::int64_t>(0, completion_tokens))
                                              .add(0)
                                              .add(failed ? 1 : 0));
  if (!settled) return Fail(settled.error());
  return Ok();
}

Result<std::int64_t> SharedLimits::renew_now(PgConnection& conn) {
  std::vector<std::string> ids;
  {
    // The ids are copied so that the mutex is not held during the database call, which would block
    // admissions and finishes.
    std::lock_guard lock(mutex_);
    for (const auto& [lease, key] : leases_) ids.push_back(lease);
  }
  if (ids.empty()) return 0;
  auto renewed = conn.exec(kRenewStreams, PgParams().add_text_array(ids).add(options_.lease_ms));
  if (!renewed) return Fail(renewed.error());
  std::int64_t held = 0;
  // One row comes back per key, with the number of its leases renewed. A sum below ids.size()
  // means some were ended or dropped in the meantime.
  for (int r = 0; r < renewed->rows(); ++r) held += renewed->int64(r, 0);
  return held;
}

void SharedLimits::admit(const KeyLimitsView& key, bool stream, std::int64_t reserve_tokens, Done done) {
  // The key and callback are captured by value, because the job may run after the caller has
  // returned.
  post([this, key, stream, reserve_tokens, done = std::move(done)](Result<PgConnection*> conn) {
    if (!conn) {
      done(Fail(conn.error()));
      return;
    }
    done(admit_now(**conn, key, stream, reserve_tokens));
  });
}

void SharedLimits::finish(const std::string& key_name, const SharedAdmission& admission,
                          std::int64_t prompt_tokens, std::int64_t completion_tokens, bool failed,
                          std::function<void(Result<void>)> done) {
  post([this, key_name, admission, prompt_tokens, completion_tokens, failed,
        done = std::move(done)](Result<PgConnection*> conn) {
    Result<void> r = conn ? finish_now(**conn, key_name, admission, prompt_tokens, completion_tokens, failed)
                          : Result<void>(Fail(conn.error()));
    if (done) done(std::move(r));
  });
}

void SharedLimits::renew_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The predicate looks at stopping_ alone, so the wake-ups from finished jobs do not cut the
    // interval short.
    wake_.wait_for(lock, std::chrono::milliseconds(options_.renew_ms), [this] { return stopping_; });
    if (stopping_ || leases_.empty()) continue;
    // post locks mutex_ itself, and the mutex is not recursive.
    lock.unlock();
    // A failed renewal is left to the next round. With the default 20 s lease and 5 s interval,
    // tries at about 5, 10 and 15 s come before the lease lapses.
    post([this](Result<PgConnection*> conn) {
      if (conn) (void)renew_now(**conn);
    });
    lock.lock();
  }
}

Result<Json> key_usage_days(PgConnection& conn, const std::string& name, int days) {
  auto rows = conn.exec(
      "SELECT g.day::date::text, coalesce(d.requests, 0), coalesce(d.prompt_tokens, 0), "
      "coalesce(d.completion_tokens, 0), coalesce(d.failures, 0) "
      "FROM generate_series((now() AT TIME ZONE 'UTC')::date, (now() AT TIME ZONE 'UTC')::date - ($2::int - "
      "1), "
      "-1) AS g(day) LEFT JOIN qz_key_days d ON d.key_name = $1 AND d.day = g.day::date ORDER BY g.day DESC",
      PgParams().add(name).add(days));
  if (!rows) return Fail(rows.error());
  // The list keeps the row order, which the query sets by day descending, so nothing is sorted
  // here.
  Json list = Json::array();
  for (int r = 0; r < rows->rows(); ++r) {
    list.push_back({{"date", rows->text(r, 0)},
                    {"requests", rows->int64(r, 1)},
                    {"prompt_tokens", rows->int64(r, 2)},
                    {"completion_tokens", rows->int64(r, 3)},
                    {"failures", rows->int64(r, 4)}});
  }
  return Json{{"name", name}, {"days", list}};
}

}  // namespace qz::gateway
