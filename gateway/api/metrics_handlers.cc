#include "api/metrics_handlers.h"

#include <algorithm>

#include "api_settings.h"
#include "chat/gateway_metrics.h"
#include "history_store.h"
#include "management_routes.h"
#include "model_registry.h"
#include "provider_store.h"
#include "router.h"
#include "service_context.h"

namespace qz::gateway {
namespace {

ScrapeLevels levels_of(const ServiceContext& ctx) {
  ScrapeLevels levels;
  for (const auto& p : ctx.providers->list()) {
    ProviderLevel level;
    level.provider = p.name;
    if (auto health = ctx.registry->health(p.name)) {
      level.up = p.enabled && health->status == "online";
      level.probed = health->latency_ms.has_value();
      level.probe_seconds = health->latency_ms.value_or(0) / 1000.0;
    }
    levels.providers.push_back(std::move(level));
  }
  if (ctx.history) {
    levels.history_write_queue = static_cast<std::int64_t>(ctx.history->queued());
    levels.history_rows = ctx.history->stats().total_chats;
  }
  if (ctx.open_connections) levels.open_connections = ctx.open_connections();
  return levels;
}

}  // namespace

MetricTarget metric_target(const ServiceContext& ctx, const std::string& provider, const std::string& model) {
  MetricTarget out{"other", "other"};
  if (provider.empty() || !ctx.providers->get(provider)) return out;
  out.provider = provider;
  const auto listed = ctx.registry->models(provider);
  if (std::any_of(listed.begin(), listed.end(), [&](const ModelInfo& m) { return m.name == model; }))
    out.model = model;
  return out;
}

void add_metrics_routes(Router& router, ServiceContext& ctx) {
  router.add_stream(
      http::verb::get, "/metrics", [&ctx](Request request, std::shared_ptr<ResponseStream> out) {
        // Local-only unless the operator opened it; the figures hold nothing
        // secret, but who uses the gateway how much is the operator's business.
        if (!ctx.api_settings->get().metrics_public) {
          auto refusal = local_only([](const Request&) { return Response::json({}); })(request);
          if (refusal.status != http::status::ok) return out->respond(std::move(refusal));
        }
        if (!ctx.metrics)
          return out->respond(Response::error(http::status::service_unavailable, "Metrics are off."));
        auto text = ctx.metrics->scrape(levels_of(ctx));
        out->begin(http::status::ok, "text/plain; version=0.0.4; charset=utf-8");
        out->write(std::move(text));
        out->finish();
      });
}

}  // namespace qz::gateway
