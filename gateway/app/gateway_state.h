// The state a gateway serves from: files and SQLite in its data directory,
// or a shared store (--store) that every gateway of the store reads and
// writes. Either way the rest of the process sees the same interfaces.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/gateway_service.h"
#include "common/result.h"
#include "observe/gateway_logs.h"
#include "state/history_log.h"
#include "state/key_store.h"
#include "state/key_usage.h"
#include "state/provider_catalog.h"
#include "state/rule_catalog.h"
#include "state/settings_store.h"

namespace qz::gateway {

class AccessKeyStore;
class ApiSettingsStore;
class HistoryStore;
class KeyLimiter;
class ProviderStore;
class RoutingRulesStore;
class SharedState;

struct GatewayState {
  GatewayState();
  ~GatewayState();
  GatewayState(const GatewayState&) = delete;
  GatewayState& operator=(const GatewayState&) = delete;

  SettingsStore* settings = nullptr;
  ProviderCatalog* providers = nullptr;
  RuleCatalog* rules = nullptr;
  KeyStore* keys = nullptr;
  KeyUsage* usage = nullptr;
  HistoryLog* history = nullptr;
  // "" while the state is whole; otherwise why the shared store is away.
  std::string store_problem() const;
  bool shared() const { return shared_ != nullptr; }
  std::string store_name;  // the shared store's redacted URL; "" for the data directory

  // The files' own: the keys command edits the key file under a running
  // gateway, so the files backend looks for changes.
  bool reload_keys_if_changed();
  void save_keys();  // warnings go to the service log

  std::unique_ptr<ApiSettingsStore> local_settings_;
  std::unique_ptr<ProviderStore> file_providers_;
  std::unique_ptr<RoutingRulesStore> file_rules_;
  std::unique_ptr<AccessKeyStore> file_keys_;
  std::unique_ptr<KeyLimiter> file_usage_;
  std::unique_ptr<HistoryStore> file_history_;
  std::unique_ptr<SharedState> shared_;
  GatewayLoggers logs_;
};

// Opens the state of options: the data directory's, or the shared store's
// (waiting while its database is away, and saying so in the service log,
// until `stopping` is set).
Result<std::unique_ptr<GatewayState>> open_gateway_state(const GatewayOptions& options,
                                                         const GatewayLoggers& logs,
                                                         const std::atomic<bool>& stopping);

}  // namespace qz::gateway
