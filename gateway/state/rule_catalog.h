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
// The routing rules. Readers take the shared list in force, in evaluation
// order, which a change replaces whole: a request never waits for a write.
class RuleCatalog {
 public:
  virtual ~RuleCatalog() = default;

  // Evaluation order; never changes once made.
  virtual std::shared_ptr<const std::vector<RoutingRule>> ordered() const = 0;
  std::vector<RoutingRule> list() const { return *ordered(); }
  std::size_t size() const { return ordered()->size(); }

  struct Upserted {
    bool created = false;  // false: replaced the rule of the same name
    RoutingRule rule;
  };
  // Creates the rule, or replaces the one of the same name in its place.
  virtual Result<Upserted> upsert(RoutingRule rule) = 0;
  // The rule as it is now.
  virtual Result<RoutingRule> toggle(const std::string& name) = 0;
  // The rule that was removed.
  virtual Result<RoutingRule> remove(const std::string& name) = 0;
  // The number removed.
  virtual Result<std::size_t> clear() = 0;
};

}  // namespace qz::gateway
