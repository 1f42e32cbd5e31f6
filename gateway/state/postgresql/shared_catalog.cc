/*
 * Translates between the gateway's structs and the rows of the shared store. Changes to providers,
 * rules, settings and access keys share a transaction with the notice that announces them; the
 * secrets and put_last_used send none. Provider API keys and the access key secret are sealed
 * before they go into a statement and opened after they are read, with the same label both times.
 * The loaders return the full set or an error, so a caller can keep what it had when one fails.
 */
#include "state/postgresql/shared_catalog.h"

#include "state/files/provider_store.h"

#include <openssl/rand.h>

#include <array>

#include "state/postgresql/change_notices.h"

namespace qz::gateway {
namespace {

// These two are row names in qz_secrets and also the labels given to seal and open. With a changed
// text, the rows of existing stores would no longer be found.
constexpr const char* kKeyCheck = "store key check";
constexpr const char* kAccessKeySecret = "access key secret";

// Runs one statement and publishes the notice named by what in the same transaction. A failed
// statement returns before the notice, and a failed notice fails the whole change.
Result<void> changed(PgConnection& conn, const char* sql, const PgParams& params, const char* what) {
  return conn.transaction([&](PgConnection& c) -> Result<void> {
    if (auto ran = c.exec(sql, params); !ran) return Fail(ran.error());
    return publish_change(c, what);
  });
}

}  // namespace

// put_shared_settings skips these names, so one gateway's address and connection limits do not
// reach the table the others load.
bool is_per_instance_setting(std::string_view name) {
  return name == "host" || name == "port" || name == "max_connections" || name == "max_connections_per_peer";
}

Result<void> check_store_key(PgConnection& conn, const StoreKey& key, const std::string& key_file) {
  // The first gateway leaves a text sealed with its key; for later ones the insert does nothing.
  // The row read back may thus come from another gateway, and that it opens shows both use the
  // same key.
  auto left = conn.exec("INSERT INTO qz_secrets (name, sealed) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
                        PgParams().add(kKeyCheck).add_bytes(key.seal(kKeyCheck, kKeyCheck)));
  if (!left) return Fail(left.error());
  auto sealed = conn.exec("SELECT sealed FROM qz_secrets WHERE name = $1", PgParams().add(kKeyCheck));
  if (!sealed) return Fail(sealed.error());
  if (sealed->rows() != 1 || !key.open(sealed->bytes(0, 0), kKeyCheck)) {
    return Fail(ErrorKind::invalid,
                "the store key file \"" + key_file +
                    "\" does not open this store's keys; every gateway of one store needs "
                    "the same key file");
  }
  return Ok();
}

// Rows in qz_secrets do not count, so a store still passes as empty after check_store_key has left
// its row there.
Result<bool> store_is_empty(PgConnection& conn) {
  auto rows = conn.exec(
      "SELECT NOT (EXISTS (SELECT 1 FROM qz_providers) OR EXISTS (SELECT 1 FROM qz_routing_rules) OR "
      "EXISTS (SELECT 1 FROM qz_settings) OR EXISTS (SELECT 1 FROM qz_access_keys) OR "
      "EXISTS (SELECT 1 FROM qz_history))");
  if (!rows) return Fail(rows.error());
  return rows->boolean(0, 0);
}

// Overwrites a secret that is already there, where access_key_secret would keep it.
Result<void> put_access_key_secret(PgConnection& conn, const StoreKey& key, const std::string& secret) {
  auto put = conn.exec(
      "INSERT INTO qz_secrets (name, sealed) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET sealed = "
      "excluded.sealed",
      PgParams().add(kAccessKeySecret).add_bytes(key.seal(secret, kAccessKeySecret)));
  if (!put) return Fail(put.error());
  return Ok();
}

// Returns the secret the gateways share and creates it on first use. Each call makes a fresh
// candidate, which is dropped when the store already has one.
Result<std::string> access_key_secret(PgConnection& conn, const StoreKey& key) {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail(ErrorKind::internal, "the system gave no random bytes");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string fresh;
  for (unsigned char b : bytes) {
    // Two hex digits per byte, high half first: 0xa7 gives "a" then "7", so 32 bytes make 64
    // characters.
    fresh.push_back(kHex[b >> 4]);
    fresh.push_back(kHex[b & 15]);
  }
  // Whoever comes first sets it; everyone reads the one that stayed.
  auto left = conn.exec("INSERT INTO qz_secrets (name, sealed) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
                        PgParams().add(kAccessKeySecret).add_bytes(key.seal(fresh, kAccessKeySecret)));
  if (!left) return Fail(left.error());
  auto sealed = conn.exec("SELECT sealed FROM qz_secrets WHERE name = $1", PgParams().add(kAccessKeySecret));
  if (!sealed) return Fail(sealed.error());
  auto opened = key.open(sealed->bytes(0, 0), kAccessKeySecret);
  if (!opened) return Fail(ErrorKind::invalid, "the store's access key secret does not open under this key");
  return *opened;
}

Result<void> put_provider(PgConnection& conn, const StoreKey& key, const ProviderSettings& p,
                          std::int64_t position) {
  PgParams params;
  params.add(p.name).add(p.type).add(p.base_url);
  // No key is stored as NULL, and load_providers then leaves api_key empty.
  if (p.api_key.empty()) {
    params.add_null();
  } else {
    // load_providers rebuilds this label from the row's name, so both must form it the same way.
    params.add_bytes(key.seal(p.api_key, "provider:" + p.name));
  }
  // The calls to add must follow $1 to $8. Both branches above fill $4, so position is $7 either
  // way.
  params.add(p.enabled).add(p.built_in).add(position).add(p.responses_api);
  return changed(conn,
                 "INSERT INTO qz_providers (name, type, base_url, api_key, enabled, built_in, position, "
                 "responses_api) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (name) DO UPDATE SET "
                 "type = excluded.type, base_url = excluded.base_url, api_key = excluded.api_key, "
                 "enabled = excluded.enabled, built_in = excluded.built_in, position = excluded.position, "
                 "responses_api = excluded.responses_api",
                 params, "providers");
}

Result<std::vector<ProviderSettings>> load_providers(PgConnection& conn, const StoreKey& key) {
  auto rows = conn.exec(
      "SELECT name, type, base_url, api_key, enabled, built_in, responses_api FROM qz_providers "
      "ORDER BY position, name");
  if (!rows) return Fail(rows.error());
  std::vector<ProviderSettings> out;
  for (int r = 0; r < rows->rows(); ++r) {
    // Column numbers follow the SELECT list above; a column put in its middle shifts the ones
    // after it.
    ProviderSettings p;
    p.name = rows->text(r, 0);
    p.type = rows->text(r, 1);
    p.base_url = rows->text(r, 2);
    if (!rows->is_null(r, 3)) {
      auto opened = key.open(rows->bytes(r, 3), "provider:" + p.name);
      // One key that does not open fails the whole load, so PgProviderCatalog::reload keeps its
      // former list instead of running a provider without its key.
      if (!opened) {
        return Fail(ErrorKind::invalid,
                    "the API key of provider \"" + p.name + "\" does not open under this store key");
      }
      p.api_key = *opened;
    }
    p.enabled = rows->boolean(r, 4);
    p.built_in = rows->boolean(r, 5);
    p.responses_api = rows->text(r, 6);
    settle_responses_api(p, std::nullopt);
    out.push_back(std::move(p));
  }
  return out;
}

// The conflict branch leaves out sequence: a rule first stored with 700 stays at 700 through later
// edits and toggles, whatever value is passed.
Result<void> put_rule(PgConnection& conn, const RoutingRule& rule) {
  return changed(
      conn,
      "INSERT INTO qz_routing_rules (name, enabled, priority, match_type, keyword, max_length, "
      "provider, model, sequence) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (name) DO "
      "UPDATE SET enabled = excluded.enabled, priority = excluded.priority, match_type = "
      "excluded.match_type, keyword = excluded.keyword, max_length = excluded.max_length, provider = "
      "excluded.provider, model = excluded.model",
      PgParams()
          .add(rule.name)
          .add(rule.enabled)
          .add(std::to_string(rule.priority))
          .add(rule.match_type)
          .add(rule.keyword)
          .add(std::to_string(rule.max_length))
          .add(rule.provider)
          .add(rule.model)
          .add(static_cast<std::int64_t>(rule.sequence)),
      "rules");
}

// Sorted by the same two columns as PgRuleCatalog::keep, priority first and then sequence.
Result<std::vector<RoutingRule>> load_rules(PgConnection& conn) {
  auto rows = conn.exec(
      "SELECT name, enabled, priority, match_type, keyword, max_length, provider, model, sequence "
      "FROM qz_routing_rules ORDER BY priority, sequence");
  if (!rows) return Fail(rows.error());
  std::vector<RoutingRule> out;
  for (int r = 0; r < rows->rows(); ++r) {
    RoutingRule rule;
    rule.name = rows->text(r, 0);
    rule.enabled = rows->boolean(r, 1);
    // Read as text and parsed. The column is NOT NULL, so stod, which throws on empty text, has a
    // number to read; the same holds for max_length.
    rule.priority = std::stod(rows->text(r, 2));
    rule.match_type = rows->text(r, 3);
    rule.keyword = rows->text(r, 4);
    rule.max_length = std::stod(rows->text(r, 5));
    rule.provider = rows->text(r, 6);
    rule.model = rows->text(r, 7);
    // The cast loses nothing: microseconds since the epoch are in the order of 10^15, while bigint
    // reaches about 9.2 x 10^18.
    rule.sequence = static_cast<std::uint64_t>(rows->int64(r, 8));
    out.push_back(std::move(rule));
  }
  return out;
}

// Writes one row per field in a single transaction, so other sessions see all of the change or
// none, and one notice covers it. Fields missing from settings keep their rows.
Result<void> put_shared_settings(PgConnection& conn, const Json& settings) {
  return conn.transaction([&](PgConnection& c) -> Result<void> {
    for (const auto& [name, value] : settings.items()) {
      if (is_per_instance_setting(name)) continue;
      // The value travels as JSON text, so a number stays a number and a string keeps its quotes
      // until load_shared_settings parses it.
      auto put = c.exec(
          "INSERT INTO qz_settings (name, value) VALUES ($1, $2::jsonb) ON CONFLICT (name) DO UPDATE SET "
          "value = excluded.value",
          PgParams().add(name).add(value.dump()));
      if (!put) return Fail(put.error());
    }
    return publish_change(c, "settings");
  });
}

// Returns every row, also names this gateway does not know; PgSettingsStore::reload picks out its
// own. An empty table gives an empty object, not null.
Result<Json> load_shared_settings(PgConnection& conn) {
  auto rows = conn.exec("SELECT name, value::text FROM qz_settings ORDER BY name");
  if (!rows) return Fail(rows.error());
  Json out = Json::object();
  for (int r = 0; r < rows->rows(); ++r) out[rows->text(r, 0)] = Json::parse(rows->text(r, 1));
  return out;
}

namespace {

// A key's columns, $1 to $13, in the order the statements below name them.
PgParams key_params(const AccessKey& k) {
  return PgParams()
      .add(k.name)
      .add(k.prefix)
      .add(k.hash)
      .add(k.created_at)
      .add_text(k.last_used_at)
      .add(k.enabled)
      .add_text(k.expires_at)
      .add_text_array(k.allowed_providers)
      .add_text_array(k.allowed_models)
      .add(k.rpm)
      .add(k.tpd)
      .add(k.max_streams)
      .add(k.admin);
}

}  // namespace

// An update leaves out created_at, so a key keeps the time of its first insert and with it its
// place in load_access_keys, which sorts by that column.
Result<void> put_access_key(PgConnection& conn, const AccessKey& k) {
  return changed(
      conn,
      "INSERT INTO qz_access_keys (name, prefix, hash, created_at, last_used_at, enabled, expires_at, "
      "allowed_providers, allowed_models, rpm, tpd, max_streams, admin) VALUES ($1, $2, $3, $4, $5, $6, "
      "$7, $8::text[], $9::text[], $10, $11, $12, $13) ON CONFLICT (name) DO UPDATE SET prefix = "
      "excluded.prefix, hash = excluded.hash, last_used_at = excluded.last_used_at, enabled = "
      "excluded.enabled, expires_at = excluded.expires_at, allowed_providers = "
      "excluded.allowed_providers, allowed_models = excluded.allowed_models, rpm = excluded.rpm, "
      "tpd = excluded.tpd, max_streams = excluded.max_streams, admin = excluded.admin",
      key_params(k), "keys");
}

Result<std::vector<AccessKey>> load_access_keys(PgConnection& conn) {
  auto rows = conn.exec(
      "SELECT name, prefix, hash, created_at, last_used_at, enabled, expires_at, "
      "array_to_json(allowed_providers)::text, array_to_json(allowed_models)::text, rpm, tpd, max_streams, "
      "admin "
      "FROM qz_access_keys ORDER BY created_at, name");
  if (!rows) return Fail(rows.error());
  std::vector<AccessKey> out;
  for (int r = 0; r < rows->rows(); ++r) {
    AccessKey k;
    k.name = rows->text(r, 0);
    k.prefix = rows->text(r, 1);
    k.hash = rows->text(r, 2);
    k.created_at = rows->text(r, 3);
    // A NULL leaves the member unset, which keeps a key that was never used apart from one with an
    // empty time.
    if (!rows->is_null(r, 4)) k.last_used_at = rows->text(r, 4);
    k.enabled = rows->boolean(r, 5);
    if (!rows->is_null(r, 6)) k.expires_at = rows->text(r, 6);
    // The query turns the arrays into JSON, so names with commas or quotes need no parser for
    // PostgreSQL's own array syntax. The columns are NOT NULL; an empty array arrives as [].
    k.allowed_providers = Json::parse(rows->text(r, 7)).get<std::vector<std::string>>();
    k.allowed_models = Json::parse(rows->text(r, 8)).get<std::vector<std::string>>();
    k.rpm = rows->optional_int64(r, 9);
    k.tpd = rows->optional_int64(r, 10);
    k.max_streams = rows->optional_int64(r, 11);
    k.admin = rows->boolean(r, 12);
    // The id has no column; it is worked out from the hash at each load.
    k.id = key_id_of_hash(k.hash);
    out.push_back(std::move(k));
  }
  return out;
}

// Only adds, unlike put_access_key: a taken name gives false, leaves the row alone and sends no
// notice. A hash already stored under another name breaks the UNIQUE constraint on hash, which ON
// CONFLICT (name) does not cover, so that is an error and not false.
Result<bool> insert_access_key(PgConnection& conn, const AccessKey& k) {
  return conn.transaction([&](PgConnection& c) -> Result<bool> {
    auto added = c.exec(
        "INSERT INTO qz_access_keys (name, prefix, hash, created_at, last_used_at, enabled, expires_at, "
        "allowed_providers, allowed_models, rpm, tpd, max_streams, admin) VALUES ($1, $2, $3, $4, $5, $6, "
        "$7, $8::text[], $9::text[], $10, $11, $12, $13) ON CONFLICT (name) DO NOTHING",
        key_params(k));
    if (!added) return Fail(added.error());
    if (added->affected() == 0) return false;
    if (auto sent = publish_change(c, "keys"); !sent) return Fail(sent.error());
    return true;
  });
}

// False means no key had that name, and then nothing is published; delete_provider and delete_rule
// publish in either case.
Result<bool> delete_access_key(PgConnection& conn, const std::string& name) {
  return conn.transaction([&](PgConnection& c) -> Result<bool> {
    auto gone = c.exec("DELETE FROM qz_access_keys WHERE name = $1", PgParams().add(name));
    if (!gone) return Fail(gone.error());
    if (gone->affected() == 0) return false;
    if (auto sent = publish_change(c, "keys"); !sent) return Fail(sent.error());
    return true;
  });
}

// Takes pairs of key name and time. The time only moves forward: a stored 10:05 stays when another
// gateway reports 10:03. The columns are text, so this relies on times written in one format that
// sorts by time. The updates share no transaction here; after a failure midway the list can be
// sent again, since repeated entries change nothing. A key deleted meanwhile matches no row, which
// is no error.
Result<void> put_last_used(PgConnection& conn, const std::vector<std::pair<std::string, std::string>>& uses) {
  for (const auto& [name, at] : uses) {
    auto put = conn.exec(
        "UPDATE qz_access_keys SET last_used_at = $2 WHERE name = $1 AND "
        "(last_used_at IS NULL OR last_used_at < $2)",
        PgParams().add(name).add(at));
    if (!put) return Fail(put.error());
  }
  return Ok();
}

Result<bool> delete_provider(PgConnection& conn, const std::string& name) {
  return conn.transaction([&](PgConnection& c) -> Result<bool> {
    // The statement itself spares built-in rows, whatever the caller checked before; the result is
    // then false.
    auto gone = c.exec("DELETE FROM qz_providers WHERE name = $1 AND NOT built_in", PgParams().add(name));
    if (!gone) return Fail(gone.error());
    if (auto sent = publish_change(c, "providers"); !sent) return Fail(sent.error());
    return gone->affected() > 0;
  });
}

// A name without a row gives false, not an error. PgRuleCatalog::remove takes both as done and
// drops the rule from its list.
Result<bool> delete_rule(PgConnection& conn, const std::string& name) {
  return conn.transaction([&](PgConnection& c) -> Result<bool> {
    auto gone = c.exec("DELETE FROM qz_routing_rules WHERE name = $1", PgParams().add(name));
    if (!gone) return Fail(gone.error());
    if (auto sent = publish_change(c, "rules"); !sent) return Fail(sent.error());
    return gone->affected() > 0;
  });
}

// Returns how many rows went; an empty table gives 0 and still sends the notice.
Result<std::int64_t> delete_all_rules(PgConnection& conn) {
  return conn.transaction([&](PgConnection& c) -> Result<std::int64_t> {
    auto gone = c.exec("DELETE FROM qz_routing_rules");
    if (!gone) return Fail(gone.error());
    if (auto sent = publish_change(c, "rules"); !sent) return Fail(sent.error());
    return gone->affected();
  });
}

}  // namespace qz::gateway
