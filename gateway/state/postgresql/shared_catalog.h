// What the gateways of a store share besides limits and history: providers
// (their API keys sealed under the store key), routing rules, the settings
// that are not about one process, access keys (their hashes only) and the
// secret those hashes are keyed with (sealed). Each write publishes a change
// notice in its own transaction.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/result.h"
#include "state/files/access_keys.h"
#include "state/files/provider_store.h"
#include "state/files/routing_rules_store.h"
#include "state/postgresql/pg_connection.h"
#include "state/postgresql/store_key.h"

namespace qz::gateway {

// The settings each gateway keeps for itself; every other one is shared.
bool is_per_instance_setting(std::string_view name);

// Proves that `key` is the store's: the first gateway leaves a value sealed
// under its key, and every later one must open it. The error names
// key_file.
Result<void> check_store_key(PgConnection& conn, const StoreKey& key, const std::string& key_file);

// Whether the store holds nothing a gateway wrote yet (import needs that).
Result<bool> store_is_empty(PgConnection& conn);

// The secret access keys are hashed with; made (random) when the store has
// none yet, so every gateway of the store hashes alike.
Result<std::string> access_key_secret(PgConnection& conn, const StoreKey& key);
Result<void> put_access_key_secret(PgConnection& conn, const StoreKey& key, const std::string& secret);

Result<void> put_provider(PgConnection& conn, const StoreKey& key, const ProviderSettings& provider,
                          std::int64_t position);
Result<std::vector<ProviderSettings>> load_providers(PgConnection& conn, const StoreKey& key);
Result<void> put_rule(PgConnection& conn, const RoutingRule& rule);
Result<std::vector<RoutingRule>> load_rules(PgConnection& conn);
// A settings object's shared fields; the per-instance ones are left out.
Result<void> put_shared_settings(PgConnection& conn, const Json& settings);
Result<Json> load_shared_settings(PgConnection& conn);
Result<void> put_access_key(PgConnection& conn, const AccessKey& access_key);
Result<std::vector<AccessKey>> load_access_keys(PgConnection& conn);
// A new key; false when the name is taken.
Result<bool> insert_access_key(PgConnection& conn, const AccessKey& access_key);
// Whether there was such a key. Its counters are kept by its identity,
// which no later key shares.
Result<bool> delete_access_key(PgConnection& conn, const std::string& name);
// Last uses, without a change notice: no gateway needs them at once.
Result<void> put_last_used(PgConnection& conn, const std::vector<std::pair<std::string, std::string>>& uses);
// Whether there was such a rule; how many there were.
// A custom provider gone; false when there was none of that name.
Result<bool> delete_provider(PgConnection& conn, const std::string& name);
Result<bool> delete_rule(PgConnection& conn, const std::string& name);
Result<std::int64_t> delete_all_rules(PgConnection& conn);

}  // namespace qz::gateway
