// providers: GET /providers, POST and DELETE /providers/{provider} and
// GET /providers/{provider}/test.
#include <spdlog/spdlog.h>

#include "admin/handlers.h"
#include "base/json/json_fields.h"
#include "chat/health_monitor.h"
#include "chat/model_registry.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "http/request_fields.h"
#include "state/provider_catalog.h"

namespace qz::gateway {
namespace {

// Shared by the list and the answer to a save, so a provider has the same shape in both: its
// public settings with a health member added.
Json provider_entry(const ProviderSettings& provider, const ModelRegistry& registry) {
  Json entry = public_provider_json(provider);
  entry["health"] = health_json(provider, effective_health(provider, registry));
  return entry;
}

}  // namespace

Response list_providers(ServiceContext& ctx, const Request&) {
  // An object keyed by provider name, not an array; with no providers it is empty.
  Json providers = Json::object();
  for (const auto& p : ctx.providers->list()) providers[p.name] = provider_entry(p, *ctx.registry);
  return Response::json({{"success", true}, {"providers", std::move(providers)}});
}

Response save_provider(ServiceContext& ctx, const Request& request) {
  const std::string& name = request.param("provider");
  auto body = json_body(request);
  if (!body) return error_response(body.error());
  auto saved = ctx.providers->update(name, *body);
  if (!saved) {
    // A not_found refusal is answered but not logged; other refusals leave a warning. The name
    // comes from the request path, so it is quoted for the log.
    if (ctx.logs.provider && saved.error().kind != ErrorKind::not_found) {
      ctx.logs.provider->warn("provider {} not saved: {}", json_quoted(name), saved.error().message);
    }
    return error_response(saved.error());
  }
  // The health monitor hears of the change from the store and probes the
  // provider at once, so models and health follow what was saved.
  if (ctx.logs.provider)
    ctx.logs.provider->info("provider {} saved: {}", json_quoted(name), saved->change_summary);
  // The settings shown are those the store returned, not the body as sent. The health is what the
  // registry holds at this moment, which may be older than the probe the save sets off.
  return Response::json({{"success", true},
                         {"message", "Provider " + name + " saved."},
                         {"provider", name},
                         {"settings", provider_entry(saved->provider, *ctx.registry)}});
}

Response delete_provider(ServiceContext& ctx, const Request& request) {
  const std::string& name = request.param("provider");
  // The store goes first: if it refuses, the registry keeps what it knows of the provider.
  auto removed = ctx.providers->remove(name);
  if (!removed) return error_response(removed.error());
  // The monitor hears of it too, but may not run: the registry is told here.
  ctx.registry->forget(name);
  if (ctx.logs.provider) ctx.logs.provider->info("provider {} deleted", json_quoted(name));
  return Response::json(
      {{"success", true}, {"message", "Provider " + name + " deleted."}, {"provider", name}});
}

void test_provider(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  // A copy, not a reference: the callback below needs the name and may run after the request is
  // gone.
  const std::string name = request.param("provider");
  // An unknown name is answered here, before a probe is started for it.
  if (!ctx.providers->contains(name)) {
    return out->respond(error_response(
        {ErrorKind::not_found, "Unknown provider \"" + name + "\"; GET /providers lists them."}));
  }
  ctx.health->probe(name, [out, name](const ProviderHealth& health) {
    std::string error;
    // Disabled is tested first, so its message wins over an error in the details. The type check
    // matters because get<std::string>() throws on a value that is not a string.
    if (health.status == "disabled") {
      error = "Provider \"" + name + "\" is disabled; enable it to test it.";
    } else if (health.details.contains("error") && health.details["error"].is_string()) {
      error = health.details["error"].get<std::string>();
    }
    // A failed probe is still an ordinary answer: the outcome is in success, which is true for
    // "online" alone. Without a reason, error is an empty string, while a missing latency is null.
    Json body = {{"success", health.status == "online"}, {"status", health.status}, {"error", error}};
    body["latency_ms"] = health.latency_ms ? Json(*health.latency_ms) : Json(nullptr);
    body["details"] = health.details;
    out->respond(Response::json(std::move(body)));
  });
}

}  // namespace qz::gateway
