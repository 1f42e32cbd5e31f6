/*
 * Decides whether a key's request may start, and keeps the counts that the decision rests on.
 * admit() checks the limits and books the request, its stream and its reservation; settle() later
 * gives that reservation back and adds the real usage, and stream_ended() frees the stream. They
 * find the state by key id in keys_, which mutex_ guards together with dirty_. load() and save()
 * carry names and daily usage through the file, while the minute window, open streams and
 * reservations start empty in a new process.
 */
#include "state/files/key_limits.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "base/atomic_file.h"
#include "base/json/json_fields.h"
#include "base/token_count.h"
#include "base/utc_time.h"

namespace qz::gateway {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kDaySeconds = 86'400;

// save() writes this number; load() takes any other version, or none, as the earlier form keyed by
// name.
constexpr int kFileVersion = 2;
// Counts read back are held to what a sum may reach: a damaged or
// hand-edited file cannot make a total wrap.
constexpr std::int64_t kMaxStoredCount = std::numeric_limits<std::int64_t>::max() / 4;

// Rounds up, so that a client is not told to come back too early: 30'000 ms gives 30, 30'001 ms
// gives 31, and zero or less gives 1.
std::int64_t ceil_seconds(std::int64_t ms) { return std::max<std::int64_t>(1, (ms + 999) / 1000); }

}  // namespace

std::string utc_day(std::int64_t epoch_seconds) { return utc_format(epoch_seconds, "%Y-%m-%d"); }

KeyLimiter::KeyLimiter(std::filesystem::path file) : file_(std::move(file)) {}

// Relies on both containers being oldest first. An admission exactly 60 s old has left the window.
// Dates compare as text in calendar order because "YYYY-MM-DD" has a fixed width; today and the 29
// days before it stay. The caller holds mutex_.
void KeyLimiter::prune(KeyState& state, std::int64_t now_ms) const {
  while (!state.minute.empty() && state.minute.front() <= now_ms - kMinuteMs) state.minute.pop_front();
  const auto oldest = utc_day(now_ms / 1000 - (kUsageDays - 1) * kDaySeconds);
  while (!state.days.empty() && state.days.begin()->first < oldest) state.days.erase(state.days.begin());
}

KeyLimiter::Decision KeyLimiter::admit(const AccessKey& key, bool stream, std::int64_t reserve,
                                       std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto& state = keys_[key.id];
  state.name = key.name;
  prune(state, now_ms);
  Decision d;
  const auto today = utc_day(now_ms / 1000);
  auto& usage = state.days[today];
  const std::int64_t spent =
      saturating_add(saturating_add(usage.prompt_tokens, usage.completion_tokens), state.reserved);
  // The limits are tried in order, rpm, tpd, max_streams, and the first one reached is reported. A
  // refused request returns before anything is booked, so retrying does not push the window
  // forward.
  if (key.rpm && static_cast<std::int64_t>(state.minute.size()) >= *key.rpm) {
    d.allowed = false;
    d.limit = "rpm";
    // The oldest admission is the next to leave. With admissions at 0, 10 and 20 s and a limit of
    // 3, a request at 30 s is told 0 + 60 - 30 = 30 s.
    d.retry_after_seconds = ceil_seconds(state.minute.front() + kMinuteMs - now_ms);
    d.message = "Access key \"" + key.name + "\" reached its limit of " + std::to_string(*key.rpm) +
                " requests per minute (rpm).";
  } else if (key.tpd && spent >= *key.tpd) {
    d.allowed = false;
    d.limit = "tpd";
    // Whole days since the epoch plus one give the next UTC midnight; at noon that is 43'200 s
    // away.
    const std::int64_t next_day = (now_ms / 1000 / kDaySeconds + 1) * kDaySeconds;
    d.retry_after_seconds = std::max<std::int64_t>(1, next_day - now_ms / 1000);
    d.message = "Access key \"" + key.name + "\" has used its " + std::to_string(*key.tpd) +
                " tokens for today (tpd), counting those its requests in flight may use; the budget "
                "renews at 00:00 UTC.";
    // Only requests in flight hold the rest: it comes free when they end.
    if (state.reserved > 0 && saturating_add(usage.prompt_tokens, usage.completion_tokens) < *key.tpd) {
      d.retry_after_seconds = 1;
    }
  } else if (stream && key.max_streams && state.streams >= *key.max_streams) {
    d.allowed = false;
    d.limit = "max_streams";
    d.retry_after_seconds = 1;
    d.message = "Access key \"" + key.name + "\" has " + std::to_string(*key.max_streams) +
                " streams open already, its limit (max_streams).";
  }
  if (!d.allowed) return d;
  state.minute.push_back(now_ms);
  ++usage.requests;
  if (stream) ++state.streams;
  // Handed back in the decision because settle() must be given this same amount to release it. A
  // negative reserve counts as 0, so it cannot lower what other requests hold.
  d.reserved = std::max<std::int64_t>(0, reserve);
  state.reserved = saturating_add(state.reserved, d.reserved);
  dirty_ = true;
  return d;
}

void KeyLimiter::stream_ended(const std::string& key_id) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key_id);
  if (it != keys_.end() && it->second.streams > 0) --it->second.streams;
}

void KeyLimiter::settle(const std::string& key_id, std::int64_t reserved,
                        std::optional<std::int64_t> prompt_tokens,
                        std::optional<std::int64_t> completion_tokens, bool failed, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto& state = keys_[key_id];
  prune(state, now_ms);
  // The clamp keeps the total from going below zero, for instance when a request is settled that
  // this process holds no reservation for.
  state.reserved -= std::clamp<std::int64_t>(reserved, 0, state.reserved);
  // Tokens go to the day on which the request settles. One admitted before midnight and settled
  // after it counts as a request on the first day and as tokens on the second.
  auto& usage = state.days[utc_day(now_ms / 1000)];
  if (const auto n = plausible_tokens(prompt_tokens))
    usage.prompt_tokens = saturating_add(usage.prompt_tokens, *n);
  if (const auto n = plausible_tokens(completion_tokens)) {
    usage.completion_tokens = saturating_add(usage.completion_tokens, *n);
  }
  if (failed) ++usage.failures;
  dirty_ = true;
}

// Lists kUsageDays entries, today first, with zeros for a day without usage. It looks up without
// inserting, so asking about an unknown key leaves no state behind.
Json KeyLimiter::usage_json(const AccessKey& key, std::int64_t now_ms) const {
  std::lock_guard lock(mutex_);
  Json days = Json::array();
  auto it = keys_.find(key.id);
  for (int i = 0; i < kUsageDays; ++i) {
    const auto day = utc_day(now_ms / 1000 - i * kDaySeconds);
    KeyDayUsage u;
    if (it != keys_.end()) {
      if (auto d = it->second.days.find(day); d != it->second.days.end()) u = d->second;
    }
    days.push_back({{"date", day},
                    {"requests", u.requests},
                    {"prompt_tokens", u.prompt_tokens},
                    {"completion_tokens", u.completion_tokens},
                    {"failures", u.failures}});
  }
  return Json{{"name", key.name}, {"days", days}};
}

void KeyLimiter::forget(const std::string& key_id) {
  std::lock_guard lock(mutex_);
  if (keys_.erase(key_id)) dirty_ = true;
}

Result<void> KeyLimiter::load(const KeyIdOfName& id_of_name) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return Ok();
  auto root = read_json_config(file_, "{\"version\": 2, \"keys\": {...}}");
  if (!root) return Fail(root.error());
  std::lock_guard lock(mutex_);
  const Json keys = root->value("keys", Json::object());
  if (!keys.is_object()) return Ok();
  // The earlier form: {"keys": {name: {day: usage}}}.
  const bool by_name = root->value("version", Json(1)) != Json(kFileVersion);
  for (const auto& [stored, entry] : keys.items()) {
    if (!entry.is_object()) continue;
    std::string id = stored, name;
    const Json* days = &entry;
    if (by_name) {
      const auto found = id_of_name ? id_of_name(stored) : std::nullopt;
      if (!found) continue;  // that key is gone
      id = *found;
      name = stored;
      dirty_ = true;
    } else {
      // The type is checked first because reading a non-string name as a string would throw.
      name = entry.value("name", Json("")).is_string() ? entry.value("name", "") : "";
      days = entry.contains("days") ? &entry.at("days") : nullptr;
      if (!days || !days->is_object()) continue;
    }
    auto& state = keys_[id];
    state.name = name;
    for (const auto& item : days->items()) {
      const Json& u = item.value();
      if (!u.is_object()) continue;
      auto number = [&](const char* field) -> std::int64_t {
        const auto v = u.value(field, Json(0));
        // A count that is missing or not an integer becomes 0, and a negative one is raised to 0.
        return v.is_number_integer() ? std::clamp<std::int64_t>(v.get<std::int64_t>(), 0, kMaxStoredCount)
                                     : 0;
      };
      state.days[item.key()] = {number("requests"), number("prompt_tokens"), number("completion_tokens"),
                                number("failures")};
    }
  }
  return Ok();
}

Result<void> KeyLimiter::save() {
  Json keys = Json::object();
  {
    // The lock covers just the copying into JSON; the disk write below runs without it, so
    // admissions do not wait for the disk.
    std::lock_guard lock(mutex_);
    if (!dirty_) return Ok();
    for (const auto& [id, state] : keys_) {
      Json days = Json::object();
      for (const auto& [day, u] : state.days) {
        days[day] = {{"requests", u.requests},
                     {"prompt_tokens", u.prompt_tokens},
                     {"completion_tokens", u.completion_tokens},
                     {"failures", u.failures}};
      }
      keys[id] = {{"name", state.name}, {"days", std::move(days)}};
    }
    // Cleared before the write and under the same lock as the copy: a change made while the file
    // is being written sets it again and reaches the next save.
    dirty_ = false;
  }
  auto written =
      write_file_atomically(file_, Json{{"version", kFileVersion}, {"keys", keys}}.dump(1) + "\n", 0600);
  if (!written) {
    // Tried again at the next save.
    std::lock_guard lock(mutex_);
    dirty_ = true;
  }
  return written;
}

}  // namespace qz::gateway
