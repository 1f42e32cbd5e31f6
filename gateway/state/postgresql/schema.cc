#include "state/postgresql/schema.h"

#include <string>
#include <vector>

namespace qz::gateway {
namespace {

// One advisory lock key for every gateway of a store ("qzarvex" in ASCII).
constexpr const char* kLockKey = "31941231319082360";

// Each entry is one version; its statements run in one transaction. Never
// edit a released entry: add the next one.
const std::vector<std::vector<const char*>>& migrations() {
  static const std::vector<std::vector<const char*>> list = {
      // 1: everything a gateway shares.
      {
          // Sealed secrets and the value that proves the store key opens them.
          "CREATE TABLE qz_secrets (name text PRIMARY KEY, sealed bytea NOT NULL)",
          "CREATE TABLE qz_providers ("
          " name text PRIMARY KEY, type text NOT NULL, base_url text NOT NULL,"
          " api_key bytea,"  // sealed; NULL when the provider has none
          " enabled boolean NOT NULL, built_in boolean NOT NULL, position bigint NOT NULL)",
          "CREATE TABLE qz_routing_rules ("
          " name text PRIMARY KEY, enabled boolean NOT NULL, priority double precision NOT NULL,"
          " match_type text NOT NULL, keyword text NOT NULL, max_length double precision NOT NULL,"
          " provider text NOT NULL, model text NOT NULL, sequence bigint NOT NULL)",
          "CREATE TABLE qz_model_aliases (alias text PRIMARY KEY, target text NOT NULL)",
          "CREATE TABLE qz_settings (name text PRIMARY KEY, value jsonb NOT NULL)",
          "CREATE TABLE qz_access_keys ("
          " name text PRIMARY KEY, prefix text NOT NULL, hash text NOT NULL UNIQUE,"
          " created_at text NOT NULL, last_used_at text, enabled boolean NOT NULL, expires_at text,"
          " allowed_providers text[] NOT NULL, allowed_models text[] NOT NULL,"
          " rpm bigint, tpd bigint, max_streams bigint)",
          // Per key and UTC day: usage, and the tokens admitted requests hold
          // until they settle.
          "CREATE TABLE qz_key_days ("
          " key_name text NOT NULL, day date NOT NULL,"
          " requests bigint NOT NULL DEFAULT 0, prompt_tokens bigint NOT NULL DEFAULT 0,"
          " completion_tokens bigint NOT NULL DEFAULT 0, failures bigint NOT NULL DEFAULT 0,"
          " reserved_tokens bigint NOT NULL DEFAULT 0,"
          " PRIMARY KEY (key_name, day))",
          // The admission times (ms, ascending) of a key's last rpm requests.
          "CREATE TABLE qz_rate_windows (key_name text PRIMARY KEY, admitted_ms bigint[] NOT NULL)",
          // A key's open streams: lease id -> expiry (ms).
          "CREATE TABLE qz_stream_leases (key_name text PRIMARY KEY, leases jsonb NOT NULL)",
          "CREATE TABLE qz_history ("
          " id bigserial PRIMARY KEY, timestamp text NOT NULL, provider text NOT NULL,"
          " model text NOT NULL, route_rule text NOT NULL, latency_ms bigint NOT NULL,"
          " success boolean NOT NULL, prompt text NOT NULL, response text NOT NULL, error text NOT NULL,"
          " prompt_tokens bigint, completion_tokens bigint, access_key text NOT NULL,"
          " instance text NOT NULL)",
          "CREATE INDEX qz_history_by_key ON qz_history (access_key, id)",
          // Running totals, so that statistics never scan the history.
          "CREATE TABLE qz_history_totals ("
          " only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),"
          " total bigint NOT NULL, successful bigint NOT NULL, latency_sum bigint NOT NULL,"
          " prompt_tokens bigint NOT NULL, completion_tokens bigint NOT NULL)",
          "INSERT INTO qz_history_totals VALUES (true, 0, 0, 0, 0, 0)",
      },
      // 2: keys that also reach management from other machines.
      {
          "ALTER TABLE qz_access_keys ADD COLUMN admin boolean NOT NULL DEFAULT false",
      },
      // 3: which client surface asked, on each history row.
      {
          "ALTER TABLE qz_history ADD COLUMN surface text NOT NULL DEFAULT ''",
      },
      // 4: how an OpenAI-type provider takes the Responses API.
      {
          "ALTER TABLE qz_providers ADD COLUMN responses_api text NOT NULL DEFAULT ''",
      },
  };
  return list;
}

Result<int> read_version(PgConnection& conn) {
  auto exists = conn.exec("SELECT to_regclass('qz_schema') IS NOT NULL");
  if (!exists) return Fail(exists.error());
  if (!exists->boolean(0, 0)) return 0;
  auto version = conn.exec("SELECT version FROM qz_schema");
  if (!version) return Fail(version.error());
  return version->rows() == 0 ? 0 : static_cast<int>(version->int64(0, 0));
}

Failure<Error> too_new(int version) {
  return Fail(ErrorKind::conflict, "the store's schema is version " + std::to_string(version) +
                                       ", newer than this gateway knows (" +
                                       std::to_string(known_schema_version()) +
                                       "); run a gateway at least as new as the one that migrated it");
}

}  // namespace

int known_schema_version() { return static_cast<int>(migrations().size()); }

Result<int> schema_version(PgConnection& conn) { return read_version(conn); }

Result<Migrated> migrate_schema(PgConnection& conn) {
  if (auto locked = conn.exec("SELECT pg_advisory_lock($1::bigint)", PgParams().add(kLockKey)); !locked) {
    return Fail(locked.error());
  }
  auto migrate_locked = [&]() -> Result<Migrated> {
    auto made = conn.exec(
        "CREATE TABLE IF NOT EXISTS qz_schema ("
        " only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row), version integer NOT NULL)");
    if (!made) return Fail(made.error());
    auto current = read_version(conn);
    if (!current) return Fail(current.error());
    Migrated m{*current, *current};
    if (*current > known_schema_version()) return too_new(*current);
    for (int v = *current + 1; v <= known_schema_version(); ++v) {
      auto applied = conn.transaction([&](PgConnection& c) -> Result<void> {
        for (const char* statement : migrations()[static_cast<std::size_t>(v - 1)]) {
          if (auto ran = c.exec(statement); !ran) return Fail(ran.error());
        }
        auto set = c.exec(
            "INSERT INTO qz_schema (only_row, version) VALUES (true, $1) "
            "ON CONFLICT (only_row) DO UPDATE SET version = excluded.version",
            PgParams().add(v));
        if (!set) return Fail(set.error());
        return Ok();
      });
      if (!applied) {
        return Fail(applied.error().kind,
                    "migrating the store to version " + std::to_string(v) + ": " + applied.error().message);
      }
      m.to = v;
    }
    return m;
  };
  auto result = migrate_locked();
  (void)conn.exec("SELECT pg_advisory_unlock($1::bigint)", PgParams().add(kLockKey));
  return result;
}

}  // namespace qz::gateway
