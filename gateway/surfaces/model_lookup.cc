/*
 * Answers three questions about model names: which ones a request's access key may use, which
 * enabled provider lists a given name, and which name an alias stands for. The filter from
 * models_for_request() has the type find_listed_model() takes as visible; served_model_name()
 * works apart from both and reads the aliases on each call.
 */
#include "surfaces/model_lookup.h"

#include <spdlog/spdlog.h>

#include "chat/model_registry.h"
#include "chat/service_context.h"
#include "state/files/access_keys.h"
#include "state/provider_catalog.h"
#include "state/settings_store.h"
#include "surfaces/openai/openai_format.h"

namespace qz::gateway {

ModelFilter models_for_request(ServiceContext& ctx, const Request& request) {
  if (request.access_key_id.empty()) {
    return [](const std::string&, const std::string&) { return true; };
  }
  // The key is looked up once, when the filter is made, and kept in it; if none was found, each
  // model is turned down.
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
    // "auto" matches any provider, so a name listed by several goes to the first enabled one in
    // list() order that the caller may see.
    if (!p.enabled || (provider != "auto" && p.name != provider)) continue;
    // Held for the loop: a loop over what a temporary owns would outlive it.
    const auto listed = ctx.registry->models(p.name);
    for (const auto& m : *listed) {
      if (m.name == model && visible(p.name, m.name)) return std::make_pair(p.name, m);
    }
  }
  return std::nullopt;
}

}  // namespace qz::gateway

namespace qz::gateway {

std::string served_model_name(ServiceContext& ctx, const std::string& asked, std::string_view surface) {
  auto target = ctx.api_settings->read(
      [&asked](const ApiSettings& s) { return resolve_model_alias(s.model_aliases, asked); });
  if (!target) return asked;
  if (ctx.logs.api)
    ctx.logs.api->info("{}: model \"{}\" served as \"{}\" by model_aliases", surface, asked, *target);
  return *target;
}

}  // namespace qz::gateway
