// Everything a gateway keeps in a shared store, opened together: the
// settings, providers, rules and access keys as snapshots that change
// notices reload (all of them after every reconnection), the key limits,
// and the history.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state/files/api_settings_store.h"
#include "state/postgresql/pg_history_log.h"
#include "state/postgresql/pg_key_store.h"
#include "state/postgresql/pg_key_usage.h"
#include "state/postgresql/pg_provider_catalog.h"
#include "state/postgresql/pg_rule_catalog.h"
#include "state/postgresql/pg_settings_store.h"
#include "state/postgresql/shared_store.h"

namespace qz::gateway {

class SharedState {
 public:
  struct Options {
    SharedStore::Options store;
    std::string instance;  // unique per process
    std::vector<std::string> provider_types;
    std::size_t history_queue = 10'000;
    std::function<void(const std::string&)> info, warn;  // the service log
  };
  // local_settings: loaded; it keeps the per-process settings and must
  // outlive the state.
  static Result<std::unique_ptr<SharedState>> open(Options options, ApiSettingsStore& local_settings);
  ~SharedState();

  SharedStore& store() { return *store_; }
  PgSettingsStore& settings() { return *settings_; }
  PgProviderCatalog& providers() { return *providers_; }
  PgRuleCatalog& rules() { return *rules_; }
  PgKeyStore& keys() { return *keys_; }
  PgKeyUsage& usage() { return *usage_; }
  PgHistoryLog& history() { return *history_; }

 private:
  SharedState() = default;
  Result<void> reload(PgConnection& conn, const std::string& what);

  Options options_;
  std::unique_ptr<SharedStore> store_;
  std::unique_ptr<PgSettingsStore> settings_;
  std::unique_ptr<PgProviderCatalog> providers_;
  std::unique_ptr<PgRuleCatalog> rules_;
  std::unique_ptr<PgKeyStore> keys_;
  std::unique_ptr<PgKeyUsage> usage_;
  std::unique_ptr<PgHistoryLog> history_;
};

}  // namespace qz::gateway
