// The access keys of a shared store: their hashes only, under the store's
// hashing secret, so a key made on any gateway opens every one. Readers
// (find, on every request) take the list in force; a change goes to the
// database and replaces the list once it commits, and notices from the
// other gateways (and the keys command) replace it too.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/snapshot.h"
#include "state/key_store.h"
#include "state/postgresql/shared_store.h"

namespace qz::gateway {

class PgKeyStore final : public KeyStore {
 public:
  explicit PgKeyStore(SharedStore& store);

  Result<void> reload(PgConnection& conn);

  std::vector<AccessKey> list() const override { return *keys_.load(); }
  std::optional<AccessKey> get(const std::string& name) const override;
  std::optional<AccessKey> get_by_id(const std::string& id) const override;
  std::size_t size() const override { return keys_.load()->size(); }

  Result<Created> create(const Json& fields) override;
  Result<AccessKey> update(const std::string& name, const Json& fields) override;
  Result<void> revoke(const std::string& name) override;

  std::optional<AccessKey> find(std::string_view presented) const override;
  void touch(const std::string& name, std::int64_t now) override;
  // Changes come as notices; nothing to look for.
  bool reload_if_changed() override { return false; }
  // Writes the last uses remembered since the last save.
  Result<void> save() override;

 private:
  void replace(const std::function<void(std::vector<AccessKey>&)>& edit);

  SharedStore& store_;
  std::mutex mutex_;  // writers and the last uses; readers never take it
  Snapshot<std::vector<AccessKey>> keys_{std::make_shared<const std::vector<AccessKey>>()};
  std::map<std::string, std::string> last_used_;  // not yet saved
};

}  // namespace qz::gateway
