// What the counters of GET /metrics file a provider and model under.
#pragma once

#include <string>

#include "observe/gateway_metrics.h"

namespace qz::gateway {
struct ServiceContext;

// What the metrics count a provider and model under: configured providers
// by name, models their provider lists by name, everything else "other".
MetricTarget metric_target(const ServiceContext& context, const std::string& provider,
                           const std::string& model);
}  // namespace qz::gateway
