// Routing rules, kept in configs/routing.json in creation order and listed
// in evaluation order: priority ascending, ties in creation order.
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/result.h"

namespace qz::gateway {

struct RoutingRule {
  std::string name;
  bool enabled = true;
  double priority = 100;
  std::string match_type;  // "keyword", "length" or "fallback"
  std::string keyword;
  double max_length = 1000000;
  std::string provider = "auto";
  std::string model;
  std::uint64_t sequence = 0;  // creation order, breaks priority ties
};

Json rule_json(const RoutingRule& rule);

// Validates a POST /routing body into a rule; an invalid error naming the
// field otherwise. is_known_provider says whether a provider name exists.
Result<RoutingRule> parse_rule(const Json& body,
                               const std::function<bool(const std::string&)>& is_known_provider);

// Failures: not_found for an unknown rule name, internal when the file
// cannot be written (nothing changes then).
class RoutingRulesStore {
 public:
  explicit RoutingRulesStore(std::filesystem::path file);

  Result<void> load();  // start-up: a bad file is fatal

  std::vector<RoutingRule> list() const;  // evaluation order
  // The same list, shared: it never changes, and a change makes a new one.
  std::shared_ptr<const std::vector<RoutingRule>> ordered() const;
  std::size_t size() const;

  struct Upserted {
    bool created = false;  // false: replaced the rule of the same name
    RoutingRule rule;
  };
  // Creates the rule, or replaces the one of the same name in its place.
  Result<Upserted> upsert(RoutingRule rule);
  // The rule as it is now.
  Result<RoutingRule> toggle(const std::string& name);
  // The rule that was removed.
  Result<RoutingRule> remove(const std::string& name);
  // The number removed.
  Result<std::size_t> clear();

 private:
  Result<void> save_locked(const std::vector<RoutingRule>& rules);
  // Makes `rules` the store's, and their evaluation order the shared list.
  void keep_locked(std::vector<RoutingRule> rules);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::vector<RoutingRule> rules_;  // creation order
  std::shared_ptr<const std::vector<RoutingRule>> ordered_ =
      std::make_shared<const std::vector<RoutingRule>>();
  std::uint64_t next_sequence_ = 1;
};

}  // namespace qz::gateway
