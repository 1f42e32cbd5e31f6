/*
 * Decides whether a key may make a request, asking the shared database within a time bound and
 * counting in this process while the database is away. For each key it remembers which side
 * admitted its requests, so that the end of a stream and the final token counts go back to that
 * side; both therefore rely on admit() having come first. A settlement the database did not take
 * is queued, and a ticker thread sends it again later. One mutex guards this shared bookkeeping.
 */
#include "state/postgresql/pg_key_usage.h"

#include <future>

namespace qz::gateway {
namespace {

constexpr auto kWarnEvery = std::chrono::minutes(1);
constexpr auto kTick = std::chrono::seconds(1);

}  // namespace

PgKeyUsage::PgKeyUsage(SharedStore& store, Options options)
    : store_(store),
      options_(std::move(options)),
      local_(std::filesystem::path()),
      limits_(store.pool(), SharedLimits::Options{options_.instance}) {
  // Started in the body, once the members in the initializer list are built, because the loop uses
  // the store and the limits.
  ticker_ = std::thread([this] { tick_loop(); });
}

PgKeyUsage::~PgKeyUsage() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the ticker cannot test the flag, miss the change and then sleep
    // through the notification.
    stopping_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void PgKeyUsage::warn_local() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // A zero time point means no warning was given yet, so the first goes out at once and later ones
  // at least a minute apart.
  if (last_warning_ != std::chrono::steady_clock::time_point{} && now - last_warning_ < kWarnEvery) return;
  last_warning_ = now;
  // The callback runs with mutex_ held, so it must not call back into a method that takes it.
  if (options_.warn) {
    options_.warn("the shared store cannot be reached (" + store_.degraded_reason() +
                  "): key limits are held by this gateway alone until it is back");
  }
}

KeyUsage::Decision PgKeyUsage::admit(const AccessKey& key, bool stream, std::int64_t reserve,
                                     std::int64_t now_ms) {
  if (!store_.degraded()) {
    // Shared with the callback, because the wait below can give up first; a late answer then still
    // has a live promise to fill.
    auto promise = std::make_shared<std::promise<Result<SharedAdmission>>>();
    auto future = promise->get_future();
    KeyLimitsView view{key.name, key.rpm, key.tpd, key.max_streams, key.id};
    limits_.admit(view, stream, reserve,
                  [promise](Result<SharedAdmission> r) { promise->set_value(std::move(r)); });
    if (future.wait_for(options_.admit_bound) == std::future_status::ready) {
      auto admitted = future.get();
      if (admitted) {
        Decision d;
        d.allowed = admitted->allowed;
        d.limit = admitted->limit;
        d.retry_after_seconds = admitted->retry_after_seconds;
        d.message = admitted->message;
        if (d.allowed) {
          d.reserved = admitted->reserved_tokens;
          std::lock_guard lock(mutex_);
          auto& held = held_[key.id];
          // Each allowed request leaves its day here for settle(), and a lease for stream_ended()
          // if it was given one.
          held.days.push_back(admitted->day);
          if (!admitted->lease.empty()) held.leases.push_back(admitted->lease);
        }
        return d;
      }
      if (store_.pool().reachable()) {
        // The database answered with an error of its own: not a reason to
        // let the key spend without limits.
        Decision d;
        d.allowed = false;
        d.limit = "rpm";
        d.retry_after_seconds = 1;
        d.message = "The key's limits could not be checked (" + admitted.error().message + "); try again.";
        return d;
      }
      store_.mark_away(admitted.error().message);
    } else {
      // Marking the store away lets the next admissions go straight to the local count instead of
      // each waiting out the bound.
      store_.mark_away("the database did not answer an admission within " +
                       std::to_string(options_.admit_bound.count()) + " ms");
    }
  }
  warn_local();
  auto d = local_.admit(key, stream, reserve, now_ms);
  if (d.allowed) {
    std::lock_guard lock(mutex_);
    // Noted so that settle() and stream_ended() later return this request to the local count; a
    // stream is counted only when the key has a stream limit.
    auto& held = held_[key.id];
    ++held.local_requests;
    if (stream && key.max_streams) ++held.local_streams;
  }
  return d;
}

void PgKeyUsage::stream_ended(const std::string& key_id) {
  std::string lease;
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key_id);
    if (it == held_.end()) return;
    // A key's streams are not told apart: the oldest lease is ended first, and a local stream is
    // counted down only when no lease is left.
    if (!it->second.leases.empty()) {
      lease = it->second.leases.front();
      it->second.leases.pop_front();
    } else if (it->second.local_streams > 0) {
      --it->second.local_streams;
    }
  }
  if (lease.empty()) {
    local_.stream_ended(key_id);
    return;
  }
  // Carries the lease but no day and no tokens, since the counts are left to settle().
  SharedAdmission ended;
  ended.lease = lease;
  // A lease the database did not hear end lapses by itself.
  limits_.finish(key_id, ended, 0, 0, false);
}

void PgKeyUsage::settle(const std::string& key_id, std::int64_t reserved,
                        std::optional<std::int64_t> prompt_tokens,
                        std::optional<std::int64_t> completion_tokens, bool failed, std::int64_t now_ms) {
  std::string day;
  {
    std::lock_guard lock(mutex_);
    auto& held = held_[key_id];
    // Days are used up oldest first, and an empty `day` afterwards means the request is settled
    // locally.
    if (!held.days.empty()) {
      day = held.days.front();
      held.days.pop_front();
    } else if (held.local_requests > 0) {
      --held.local_requests;
    }
  }
  if (day.empty()) {
    local_.settle(key_id, reserved, prompt_tokens, completion_tokens, failed, now_ms);
    return;
  }
  SharedAdmission admitted;
  admitted.day = day;
  admitted.reserved_tokens = reserved;
  // An unknown count travels as -1, which keeps it apart from a real count of 0.
  const std::int64_t prompt = prompt_tokens.value_or(-1);
  const std::int64_t completion = completion_tokens.value_or(-1);
  limits_.finish(
      key_id, admitted, prompt, completion, failed,
      [this, key_id, admitted, prompt, completion, failed](Result<void> r) {
        if (r) return;
        // The reservation stays taken until the database hears of the end.
        std::lock_guard lock(mutex_);
        // Everything is captured by value, because the job runs later on the ticker's thread,
        // after this call has returned.
        unsettled_.push_back([this, key_id, admitted, prompt, completion, failed](PgConnection& conn) {
          return limits_.finish_now(conn, key_id, admitted, prompt, completion, failed);
        });
      });
}

Json PgKeyUsage::usage_json(const AccessKey& key, std::int64_t now_ms) const {
  auto& self = const_cast<PgKeyUsage&>(*this);
  // Bounded to two seconds; after that, or on an error, the answer comes from this gateway's own
  // counts.
  auto shared = self.store_.try_run<Json>(
      [&key](PgConnection& conn) { return key_usage_days(conn, key.id, kUsageDays); },
      std::chrono::seconds(2));
  if (shared) {
    (*shared)["name"] = key.name;
    return *shared;
  }
  return local_.usage_json(key, now_ms);
}

void PgKeyUsage::forget(const std::string& key_id) {
  {
    std::lock_guard lock(mutex_);
    // Drops the days and leases still held, so a request of this key that ends later is handled by
    // the local count.
    held_.erase(key_id);
  }
  local_.forget(key_id);
}

// Holds mutex_ except while warning or talking to the database, so that admissions are not held up
// by either.
void PgKeyUsage::tick_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kTick, [this] { return stopping_; });
    if (stopping_) break;
    const bool away = store_.degraded();
    if (away) {
      // warn_local() takes mutex_ itself, so calling it with the lock held would deadlock.
      lock.unlock();
      warn_local();
      lock.lock();
      continue;
    }
    if (unsettled_.empty()) continue;
    // The queue moves into a deque shared with the job, which removes each entry once it succeeds.
    // If the third of five fails, the last three remain; they are put back in front of any queued
    // meanwhile, walking backwards so that their order holds.
    auto work =
        std::make_shared<std::deque<std::function<Result<void>(PgConnection&)>>>(std::move(unsettled_));
    unsettled_.clear();
    lock.unlock();
    // Waited for whole: the job uses this object.
    (void)store_.pool()
        .run<bool>([work](PgConnection& conn) -> Result<bool> {
          while (!work->empty()) {
            // Stops at the first error, leaving that entry and those after it for a later tick.
            if (auto r = work->front()(conn); !r) return Fail(r.error());
            work->pop_front();
          }
          return true;
        })
        .get();
    lock.lock();
    // What is left goes first next time, in order.
    for (auto it = work->rbegin(); it != work->rend(); ++it) unsettled_.push_front(std::move(*it));
  }
}

}  // namespace qz::gateway
