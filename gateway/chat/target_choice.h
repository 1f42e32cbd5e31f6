// Where a chat message goes: the routing rules in evaluation order, then
// the default target. Shared by POST /routing/evaluate and the chat path,
// which walks the list for fallback.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz::gateway {

class ModelRegistry;
class ProviderStore;
class RoutingRules;

struct RouteTarget {
  std::string provider;
  std::string model;
  std::string rule;    // the rule's name; "" for the default target
  std::string reason;  // in words, for /routing/evaluate and routing.log
};

// Every target the message may go to, in order: each enabled rule that
// matches it (a rule whose provider is "auto" resolved to the enabled
// provider listing its model; rules that cannot be resolved to an enabled
// provider are skipped), then the default target (the first enabled provider
// that lists models, and its first model) unless already present. Empty
// when nothing resolves.
std::vector<RouteTarget> route_targets(std::string_view message, const RoutingRules& rules,
                                       const ProviderStore& providers,
                                       const ModelRegistry& registry);

// The default target alone, or an empty provider when no enabled provider
// lists models.
RouteTarget default_target(const ProviderStore& providers, const ModelRegistry& registry);

}  // namespace qz::gateway
