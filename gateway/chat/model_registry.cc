#include "chat/model_registry.h"

namespace qz::gateway {

void ModelRegistry::set_models(const std::string& provider, std::vector<ModelInfo> models) {
  std::lock_guard lock(mutex_);
  // The monitor reports the same list on most probes; the map stays the same
  // object then, so routing snapshots built from it are not made again.
  if (auto it = models_->find(provider); it != models_->end() && *it->second == models) return;
  auto changed = *models_;
  changed[provider] = model_list(std::move(models));
  models_ = std::make_shared<const std::map<std::string, ModelList>>(std::move(changed));
}

void ModelRegistry::clear_models(const std::string& provider) {
  std::lock_guard lock(mutex_);
  if (!models_->contains(provider)) return;
  auto changed = *models_;
  changed.erase(provider);
  models_ = std::make_shared<const std::map<std::string, ModelList>>(std::move(changed));
}

ModelList ModelRegistry::models(const std::string& provider) const {
  static const ModelList kNone = model_list({});
  std::lock_guard lock(mutex_);
  auto it = models_->find(provider);
  return it == models_->end() ? kNone : it->second;
}

void ModelRegistry::set_health(const std::string& provider, ProviderHealth health) {
  std::lock_guard lock(mutex_);
  health_[provider] = std::move(health);
}

std::optional<ProviderHealth> ModelRegistry::health(const std::string& provider) const {
  std::lock_guard lock(mutex_);
  auto it = health_.find(provider);
  if (it == health_.end()) return std::nullopt;
  return it->second;
}

void ModelRegistry::forget(const std::string& provider) {
  clear_models(provider);
  std::lock_guard lock(mutex_);
  health_.erase(provider);
}

std::map<std::string, ModelList> ModelRegistry::all_models() const { return *shared_models(); }

std::shared_ptr<const std::map<std::string, ModelList>> ModelRegistry::shared_models() const {
  std::lock_guard lock(mutex_);
  return models_;
}

ProviderHealth effective_health(const ProviderSettings& provider, const ModelRegistry& registry) {
  auto health = registry.health(provider.name).value_or(ProviderHealth{});
  if (!provider.enabled) health.status = "disabled";
  return health;
}

Json health_json(const ProviderSettings& provider, const ProviderHealth& health) {
  Json out = {{"status", health.status}, {"enabled", provider.enabled}};
  out["latency_ms"] = health.latency_ms ? Json(*health.latency_ms) : Json(nullptr);
  out["last_checked"] = health.last_checked;
  out["details"] = health.details;
  return out;
}

}  // namespace qz::gateway
