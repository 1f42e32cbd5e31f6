#include "surfaces/model_lookup.h"

#include "chat/model_registry.h"
#include "chat/service_context.h"
#include "state/provider_catalog.h"
#include "surfaces/openai/openai_format.h"

namespace qz::gateway {

std::optional<std::pair<std::string, ModelInfo>> find_listed_model(ServiceContext& ctx,
                                                                   const std::string& name) {
  const auto [provider, model] = split_model_name(name, *ctx.providers);
  for (const auto& p : ctx.providers->list()) {
    if (!p.enabled || (provider != "auto" && p.name != provider)) continue;
    for (const auto& m : *ctx.registry->models(p.name)) {
      if (m.name == model) return std::make_pair(p.name, m);
    }
  }
  return std::nullopt;
}

}  // namespace qz::gateway
