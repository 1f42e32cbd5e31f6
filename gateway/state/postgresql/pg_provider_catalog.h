// The providers of a shared store, their API keys sealed in the database.
// Readers take the list in force; a change goes to the database and
// replaces the list once it commits, and notices from the other gateways
// replace it too. The built-ins are always there.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/snapshot.h"
#include "state/postgresql/shared_store.h"
#include "state/provider_catalog.h"

namespace qz::gateway {

class PgProviderCatalog final : public ProviderCatalog {
 public:
  PgProviderCatalog(SharedStore& store, std::vector<std::string> types);

  // Takes in the store's list; the listeners hear of every provider that
  // differs from before.
  Result<void> reload(PgConnection& conn);

  std::shared_ptr<const std::vector<ProviderSettings>> shared_list() const override {
    return providers_.load();
  }
  Result<Updated> update(const std::string& name, const Json& body) override;
  Result<ProviderSettings> remove(const std::string& name) override;
  void on_change(std::function<void(const ProviderSettings&)> callback) override;

 private:
  void tell(const std::vector<ProviderSettings>& changed);

  SharedStore& store_;
  std::vector<std::string> types_;
  std::mutex mutex_;  // writers and listeners; readers never take it
  Snapshot<std::vector<ProviderSettings>> providers_;
  std::vector<std::function<void(const ProviderSettings&)>> listeners_;
};

}  // namespace qz::gateway
