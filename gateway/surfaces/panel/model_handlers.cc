// models: GET /models.
#include "chat/model_registry.h"
#include "chat/service_context.h"
#include "state/provider_catalog.h"
#include "surfaces/handlers.h"
#include "surfaces/model_lookup.h"

namespace qz::gateway {
namespace {

Json model_json(const std::string& provider, const ModelInfo& m) {
  Json out = {{"name", m.name}, {"provider", provider}};
  out["size"] = m.size ? Json(*m.size) : Json(nullptr);
  out["modified_at"] = m.modified_at;
  return out;
}

}  // namespace

// The models of every enabled provider that answered its last probe; an
// unreachable provider's list is cleared by the monitor.
Response list_models(ServiceContext& ctx, const Request& request) {
  const auto visible = models_for_request(ctx, request);
  Json models = Json::array();
  for (const auto& provider : ctx.providers->list()) {
    if (!provider.enabled) continue;
    // Held for the loop: a loop over what a temporary owns would outlive it.
    const auto listed = ctx.registry->models(provider.name);
    for (const auto& m : *listed) {
      if (visible(provider.name, m.name)) models.push_back(model_json(provider.name, m));
    }
  }
  const auto count = models.size();
  return Response::json(Json{{"success", true}, {"models", std::move(models)}, {"count", count}});
}

}  // namespace qz::gateway
