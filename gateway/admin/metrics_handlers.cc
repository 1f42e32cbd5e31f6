/*
 * Gathers the current state of the service for a metrics scrape and streams the rendered text
 * back. The levels are read afresh from the providers, registry, history and connection counter on
 * each request, so nothing is kept here between scrapes. Apart from that path, a lookup turns a
 * provider and model into the labels their counts are filed under.
 */
#include "admin/metrics_handlers.h"

#include <algorithm>

#include "admin/handlers.h"
#include "chat/model_registry.h"
#include "chat/service_context.h"
#include "observe/gateway_metrics.h"
#include "state/history_log.h"
#include "state/provider_catalog.h"

namespace qz::gateway {
namespace {

ScrapeLevels levels_of(const ServiceContext& ctx) {
  ScrapeLevels levels;
  for (const auto& p : ctx.providers->list()) {
    ProviderLevel level;
    level.provider = p.name;
    // A provider without a health record is still listed, with the default levels.
    if (auto health = ctx.registry->health(p.name)) {
      level.up = p.enabled && health->status == "online";
      level.probed = health->latency_ms.has_value();
      // Milliseconds to seconds: 250 becomes 0.25. Without a latency this is 0, and probed tells
      // that from a measured zero.
      level.probe_seconds = health->latency_ms.value_or(0) / 1000.0;
    }
    levels.providers.push_back(std::move(level));
  }
  levels.history_write_queue = static_cast<std::int64_t>(ctx.history->queued());
  levels.history_rows = ctx.history->stats().total_chats;
  if (ctx.open_connections) levels.open_connections = ctx.open_connections();
  return levels;
}

}  // namespace

MetricTarget metric_target(const ServiceContext& ctx, const std::string& provider, const std::string& model) {
  // Starting from "other" keeps made-up names from adding labels. A known provider with an
  // unlisted model gives its own name and "other".
  MetricTarget out{"other", "other"};
  if (provider.empty() || !ctx.providers->get(provider)) return out;
  out.provider = provider;
  const auto listed = ctx.registry->models(provider);
  if (std::any_of(listed->begin(), listed->end(), [&](const ModelInfo& m) { return m.name == model; }))
    out.model = model;
  return out;
}

// Who may read it is the route's own rule (local unless metrics_public);
// the figures hold nothing secret.
void metrics(ServiceContext& ctx, Request, std::shared_ptr<ResponseStream> out) {
  auto text = ctx.metrics->scrape(levels_of(ctx));
  out->begin(http::status::ok, "text/plain; version=0.0.4; charset=utf-8");
  out->write(std::move(text));
  out->finish();
}

}  // namespace qz::gateway
