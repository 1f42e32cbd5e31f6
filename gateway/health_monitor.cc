#include "health_monitor.h"

#include "service_context.h"

namespace qz::gateway {
struct HealthMonitor::State {};
HealthMonitor::HealthMonitor(ServiceContext&, std::chrono::milliseconds)
    : state_(std::make_shared<State>()) {}
HealthMonitor::~HealthMonitor() = default;
void HealthMonitor::start() {}
void HealthMonitor::stop() {}
void HealthMonitor::probe(const std::string&, std::function<void(const ProviderHealth&)>) {}
}  // namespace qz::gateway
