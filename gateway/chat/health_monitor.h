// Probes each enabled provider with its list-models call: at start, every
// interval, and on demand. Each probe updates the provider's health and its
// model list in the registry.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/provider_protocol.h"
#include "providers/upstream_client.h"

namespace qz::gateway {

struct ServiceContext;
struct ProviderHealth;

// A probe's whole call, past which the provider shows "offline" with the
// reason; a dripping upstream cannot hold a probe open beyond it.
inline constexpr std::chrono::milliseconds kProbeDeadline{20'000};

class HealthMonitor {
 public:
  HealthMonitor(ServiceContext& context, std::chrono::milliseconds interval);
  ~HealthMonitor();
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // Probes every enabled provider now, then every interval, and each
  // provider again whenever its settings change.
  void start();
  // Cancels the timer and the probes in flight; no callback runs afterwards.
  void stop();

  // Probes one provider now; done runs once, on any thread, with the new
  // health (status "disabled" without probing when it is switched off).
  void probe(const std::string& provider, std::function<void(const ProviderHealth&)> done);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// What one list-models probe says: the health to show and, when the
// provider answered with a list, its models (nullopt: clear them).
struct ProbeOutcome {
  std::string status;  // "online", "offline" or "error_http_NNN"
  std::string error;   // "" when online
  std::optional<std::vector<ModelInfo>> models;
};

ProbeOutcome judge_probe(const Provider& protocol, const std::optional<UpstreamFailure>& failure,
                         const UpstreamResponse& response);

}  // namespace qz::gateway
