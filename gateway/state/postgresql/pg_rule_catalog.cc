/*
 * Holds the routing rules as an immutable list sorted for evaluation. upsert, toggle and remove
 * copy the list in force, write the change to the database, then hand the edited copy to keep,
 * which sorts and publishes it; clear publishes an empty list. A failed write returns before keep,
 * so readers go on with the old rules. The mutex stays held across the database call, which puts
 * this gateway's changes one after another.
 */
#include "state/postgresql/pg_rule_catalog.h"

#include <algorithm>

#include "state/postgresql/shared_catalog.h"

namespace qz::gateway {
namespace {

Failure<Error> unknown_rule(const std::string& name) {
  return Fail(ErrorKind::not_found, "No routing rule is named \"" + name + "\"; GET /routing lists them.");
}

// Lets an unavailable error through as it is and turns other kinds into internal, with the cause
// in the message.
Error store_failed(const Error& error) {
  if (error.kind == ErrorKind::unavailable) return error;
  return Error{ErrorKind::internal,
               "Could not save the routing rules in the shared store (" + error.message + ")."};
}

}  // namespace

PgRuleCatalog::PgRuleCatalog(SharedStore& store) : store_(store) {}

// Callers hold mutex_. The lower priority comes first, and equal priorities go by sequence: (2,
// 5), (1, 9), (2, 3) become (1, 9), (2, 3), (2, 5).
void PgRuleCatalog::keep(std::vector<RoutingRule> rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const RoutingRule& a, const RoutingRule& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.sequence < b.sequence;
  });
  ordered_.store(std::make_shared<const std::vector<RoutingRule>>(std::move(rules)));
}

Result<void> PgRuleCatalog::reload(PgConnection& conn) {
  auto rules = load_rules(conn);
  if (!rules) return Fail(rules.error());
  std::lock_guard lock(mutex_);
  keep(std::move(*rules));
  return Ok();
}

Result<void> PgRuleCatalog::put(const RoutingRule& rule) {
  auto put = store_.run<bool>([&rule](PgConnection& conn) -> Result<bool> {
    if (auto written = put_rule(conn, rule); !written) return Fail(written.error());
    return true;
  });
  if (!put) return Fail(store_failed(put.error()));
  return Ok();
}

Result<RuleCatalog::Upserted> PgRuleCatalog::upsert(RoutingRule rule) {
  std::lock_guard lock(mutex_);
  auto rules = *ordered_.load();
  auto it =
      std::find_if(rules.begin(), rules.end(), [&](const RoutingRule& r) { return r.name == rule.name; });
  const bool created = it == rules.end();
  if (created) {
    // Creation order across gateways: the time of creation, in microseconds,
    // after every rule this gateway knows.
    std::uint64_t last = 0;
    for (const auto& r : rules) last = std::max(last, r.sequence);
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    // A clock that was set back cannot place a new rule before a known one: with last at 500, a
    // clock at 400 gives 501 and a clock at 900 gives 900.
    rule.sequence = std::max(last + 1, now);
  } else {
    // An edited rule keeps its place among those of equal priority.
    rule.sequence = it->sequence;
  }
  if (auto stored = put(rule); !stored) return Fail(stored.error());
  if (created) {
    rules.push_back(rule);
  } else {
    *it = rule;
  }
  keep(std::move(rules));
  return Upserted{created, rule};
}

Result<RoutingRule> PgRuleCatalog::toggle(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto rules = *ordered_.load();
  auto it = std::find_if(rules.begin(), rules.end(), [&](const RoutingRule& r) { return r.name == name; });
  if (it == rules.end()) return unknown_rule(name);
  // Flips the copy; the list readers hold stays as it was until keep.
  it->enabled = !it->enabled;
  if (auto stored = put(*it); !stored) return Fail(stored.error());
  RoutingRule rule = *it;
  keep(std::move(rules));
  return rule;
}

Result<RoutingRule> PgRuleCatalog::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto rules = *ordered_.load();
  auto it = std::find_if(rules.begin(), rules.end(), [&](const RoutingRule& r) { return r.name == name; });
  if (it == rules.end()) return unknown_rule(name);
  auto gone = store_.run<bool>([&name](PgConnection& conn) { return delete_rule(conn, name); });
  if (!gone) return Fail(store_failed(gone.error()));
  // Copied before the erase, which invalidates the iterator.
  RoutingRule rule = *it;
  rules.erase(it);
  keep(std::move(rules));
  return rule;
}

Result<std::size_t> PgRuleCatalog::clear() {
  std::lock_guard lock(mutex_);
  auto gone = store_.run<std::int64_t>([](PgConnection& conn) { return delete_all_rules(conn); });
  if (!gone) return Fail(store_failed(gone.error()));
  keep({});
  // The count is of rows the database deleted, which can differ from the length of this gateway's
  // list.
  return static_cast<std::size_t>(*gone);
}

}  // namespace qz::gateway
