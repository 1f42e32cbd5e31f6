// Routing rules, kept in configs/routing.json in creation order and listed
// in evaluation order: priority ascending, ties in creation order.
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/http_message.h"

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

// Validates a POST /routing body into a rule; nullopt with *error (a 400
// message naming the field) otherwise. is_known_provider says whether a
// provider name exists.
std::optional<RoutingRule> parse_rule(const Json& body,
                                      const std::function<bool(const std::string&)>& is_known_provider,
                                      std::string* error);

class RoutingRules {
 public:
  explicit RoutingRules(std::filesystem::path file);

  bool load(std::string* error);  // start-up: a bad file is fatal

  std::vector<RoutingRule> list() const;  // evaluation order
  std::size_t size() const;

  enum class Outcome { created, replaced, toggled, deleted, not_found, save_failed };
  struct Change {
    Outcome outcome;
    RoutingRule rule;
    std::string error;  // for save_failed
  };
  // Creates the rule, or replaces the one of the same name in its place.
  Change upsert(RoutingRule rule);
  Change toggle(const std::string& name);
  Change remove(const std::string& name);
  // Returns the number removed, or nullopt with *error when saving failed.
  std::optional<std::size_t> clear(std::string* error);

 private:
  bool save_locked(const std::vector<RoutingRule>& rules, std::string* error);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::vector<RoutingRule> rules_;  // creation order
  std::uint64_t next_sequence_ = 1;
};

}  // namespace qz::gateway
