// The api settings of a gateway on a shared store: the shared fields from
// the store, the ones about this process (where it listens, how many
// connections it takes) from its own data directory. Readers take the
// snapshot in force; a write goes to the database and replaces the
// snapshot once it commits, and notices from the other gateways replace it
// too.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/snapshot.h"
#include "state/files/api_settings_store.h"
#include "state/postgresql/shared_store.h"
#include "state/settings_store.h"

namespace qz::gateway {

class PgSettingsStore final : public SettingsStore {
 public:
  // local: loaded already; it keeps the per-process fields.
  PgSettingsStore(SharedStore& store, ApiSettingsStore& local);

  Result<void> reload(PgConnection& conn);
  std::shared_ptr<const ApiSettings> snapshot() const override { return settings_.load(); }
  Result<Updated> update(const Json& body) override;

 private:
  SharedStore& store_;
  ApiSettingsStore& local_;
  std::mutex write_mutex_;
  Snapshot<ApiSettings> settings_;
};

}  // namespace qz::gateway
