// GET /providers and POST /providers/{provider}.
#include <spdlog/spdlog.h>

#include "store/json_fields.h"
#include "api/request_fields.h"
#include "chat/model_registry.h"
#include "store/provider_store.h"
#include "http/router.h"
#include "service_context.h"

namespace qz::gateway {
namespace {

// Joins two sources: the settings come from the store, while the health is worked out from those
// settings together with what the registry knows.
Json provider_entry(const ProviderSettings& provider, const ModelRegistry& registry) {
  Json entry = public_provider_json(provider);
  entry["health"] = health_json(provider, effective_health(provider, registry));
  return entry;
}

Response list_providers(const ServiceContext& ctx) {
  Json providers = Json::object();
  // The answer is an object keyed by provider name, not an array, so a client can look a provider
  // up directly.
  for (const auto& p : ctx.providers->list()) providers[p.name] = provider_entry(p, *ctx.registry);
  return Response::json({{"success", true}, {"providers", std::move(providers)}});
}

Response save_provider(ServiceContext& ctx, const Request& request) {
  const std::string& name = request.param("provider");
  auto body = json_body(request);
  // json_body returns either the parsed object or a finished refusal; the refusal is passed on as
  // it is, and std::get<Json> below relies on this check.
  if (auto* failure = std::get_if<Response>(&body)) return std::move(*failure);
  auto result = ctx.providers->update(name, std::get<Json>(body));
  if (result.status != http::status::ok) {
    // A refused change is logged as a warning, except for an unknown provider, which is answered
    // but leaves no log line.
    if (ctx.logs.provider && result.status != http::status::not_found) {
      ctx.logs.provider->warn("provider {} not saved: {}", json_quoted(name), result.error);
    }
    return Response::error(result.status, result.error);
  }
  // The health monitor hears of the change from the store and probes the
  // provider at once, so models and health follow what was saved.
  if (ctx.logs.provider) ctx.logs.provider->info("provider {} saved: {}", json_quoted(name), result.change_summary);
  // The settings shown are those update() returned, so the client sees what was stored rather than
  // what it sent.
  return Response::json({{"success", true},
                         {"message", "Provider " + name + " saved."},
                         {"provider", name},
                         {"settings", provider_entry(result.provider, *ctx.registry)}});
}

}  // namespace

void add_provider_routes(Router& router, ServiceContext& ctx) {
  // The lambdas keep a reference to ctx, so the context must outlive the router.
  router.add(http::verb::get, "/providers", [&ctx](const Request&) { return list_providers(ctx); });
  router.add(http::verb::post, "/providers/{provider}",
             local_only([&ctx](const Request& request) { return save_provider(ctx, request); }));
}

}  // namespace qz::gateway
