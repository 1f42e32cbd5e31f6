// Which models each provider lists, and how each provider last looked to
// the health monitor. Empty until the monitor probes; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "providers/provider_protocol.h"  // ModelInfo
#include "state/provider_catalog.h"

namespace qz::gateway {

struct ProviderHealth {
  std::string status = "unknown";  // "online", "offline", "error_http_NNN", ...
  std::optional<double> latency_ms;
  std::string last_checked;       // ISO 8601 UTC, "" before the first probe
  Json details = Json::object();  // {"status": "3 models"} or {"error": "..."}
};

class ModelRegistry {
 public:
  void set_models(const std::string& provider, std::vector<ModelInfo> models);
  void clear_models(const std::string& provider);
  ModelList models(const std::string& provider) const;  // empty, not null, when none

  void set_health(const std::string& provider, ProviderHealth health);
  std::optional<ProviderHealth> health(const std::string& provider) const;

  // Drops a deleted provider's models and health.
  void forget(const std::string& provider);

  // Every provider's list at one moment, for a routing snapshot.
  std::map<std::string, ModelList> all_models() const;
  // The same, shared: it never changes, and a change makes a new one.
  std::shared_ptr<const std::map<std::string, ModelList>> shared_models() const;

 private:
  mutable std::mutex mutex_;
  // Replaced whole on a change, never edited: readers may keep it.
  std::shared_ptr<const std::map<std::string, ModelList>> models_ =
      std::make_shared<const std::map<std::string, ModelList>>();
  std::map<std::string, ProviderHealth> health_;
};

// The health a client sees: "disabled" for a switched-off provider, and
// "unknown" for an enabled one the monitor has not probed yet.
ProviderHealth effective_health(const ProviderSettings& provider, const ModelRegistry& registry);
Json health_json(const ProviderSettings& provider, const ProviderHealth& health);

}  // namespace qz::gateway
