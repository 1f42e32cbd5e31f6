// The routing rules in configs/routing_rules.json, written atomically.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/snapshot.h"
#include "state/rule_catalog.h"

namespace qz::gateway {

class RoutingRulesStore final : public RuleCatalog {
 public:
  explicit RoutingRulesStore(std::filesystem::path file);

  Result<void> load();  // start-up: a bad file is fatal

  std::shared_ptr<const std::vector<RoutingRule>> ordered() const override { return ordered_.load(); }
  Result<Upserted> upsert(RoutingRule rule) override;
  Result<RoutingRule> toggle(const std::string& name) override;
  Result<RoutingRule> remove(const std::string& name) override;
  Result<std::size_t> clear() override;

 private:
  Result<void> save_locked(const std::vector<RoutingRule>& rules);
  // Makes `rules` the store's, and their evaluation order the shared list.
  void keep_locked(std::vector<RoutingRule> rules);

  std::filesystem::path file_;
  std::mutex mutex_;                // writers; readers never take it
  std::vector<RoutingRule> rules_;  // creation order
  Snapshot<std::vector<RoutingRule>> ordered_{std::make_shared<const std::vector<RoutingRule>>()};
  std::uint64_t next_sequence_ = 1;
};

}  // namespace qz::gateway
