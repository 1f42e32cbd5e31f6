// GET /metrics: the Prometheus text exposition of the gateway's counters.
#pragma once

#include <string>

#include "chat/gateway_metrics.h"

namespace qz::gateway {
class Router;
struct ServiceContext;

void add_metrics_routes(Router& router, ServiceContext& context);

// What the metrics count a provider and model under: configured providers
// by name, models their provider lists by name, everything else "other".
MetricTarget metric_target(const ServiceContext& context, const std::string& provider,
                           const std::string& model);
}  // namespace qz::gateway
