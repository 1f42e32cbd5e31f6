// The routing rules of a shared store. Readers take the list in force, in
// evaluation order; a change goes to the database and replaces the list
// once it commits, and notices from the other gateways replace it too.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/snapshot.h"
#include "state/postgresql/shared_store.h"
#include "state/rule_catalog.h"

namespace qz::gateway {

class PgRuleCatalog final : public RuleCatalog {
 public:
  explicit PgRuleCatalog(SharedStore& store);

  Result<void> reload(PgConnection& conn);

  std::shared_ptr<const std::vector<RoutingRule>> ordered() const override { return ordered_.load(); }
  Result<Upserted> upsert(RoutingRule rule) override;
  Result<RoutingRule> toggle(const std::string& name) override;
  Result<RoutingRule> remove(const std::string& name) override;
  Result<std::size_t> clear() override;

 private:
  void keep(std::vector<RoutingRule> rules);
  Result<void> put(const RoutingRule& rule);

  SharedStore& store_;
  std::mutex mutex_;  // writers; readers never take it
  Snapshot<std::vector<RoutingRule>> ordered_{std::make_shared<const std::vector<RoutingRule>>()};
};

}  // namespace qz::gateway
