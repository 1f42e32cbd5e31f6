#include "surfaces/model_lookup.h"

#include "chat/model_registry.h"
#include "chat/service_context.h"
#include "state/files/access_keys.h"
#include "state/provider_catalog.h"
#include "surfaces/openai/openai_format.h"

namespace qz::gateway {

ModelFilter models_for_request(ServiceContext& ctx, const Request& request) {
  if (request.access_key_id.empty()) {
    return [](const std::string&, const std::string&) { return true; };
  }
  return [key = ctx.access_keys->get_by_id(request.access_key_id)](const std::string& provider,
                                                                   const std::string& model) {
    return key && key_allows(*key, provider, model);
  };
}

std::optional<std::pair<std::string, ModelInfo>> find_listed_model(ServiceContext& ctx,
                                                                   const std::string& name,
                                                                   const ModelFilter& visible) {
  const auto [provider, model] = split_model_name(name, *ctx.providers);
  for (const auto& p : ctx.providers->list()) {
    if (!p.enabled || (provider != "auto" && p.name != provider)) continue;
    for (const auto& m : *ctx.registry->models(p.name)) {
      if (m.name == model && visible(p.name, m.name)) return std::make_pair(p.name, m);
    }
  }
  return std::nullopt;
}

}  // namespace qz::gateway
