// Where a chat goes: one pure function over a snapshot of the stores. The
// snapshot is taken once per chat (or per POST /routing/evaluate), so a
// choice never mixes two states of the providers, model lists and rules,
// and the choice itself can be tested as a table without any store.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "providers/provider_protocol.h"  // ModelInfo
#include "state/provider_catalog.h"
#include "state/rule_catalog.h"

namespace qz::gateway {

class ModelRegistry;

constexpr std::size_t kMaxChatAttempts = 3;

struct RouteTarget {
  std::string provider;
  std::string model;
  std::string rule;    // the rule's name; "" for the default target
  std::string reason;  // in words, for /routing/evaluate and routing.log
};

// The stores as one consistent value.
struct RoutingSnapshot {
  std::vector<ProviderSettings> providers;  // built-ins first, then customs
  std::map<std::string, ModelList> models;  // per provider, as last listed
  std::vector<RoutingRule> rules;           // evaluation order

  std::vector<std::string> enabled_providers() const;  // in list order
  const ProviderSettings* provider(const std::string& name) const;
  const std::vector<ModelInfo>& models_of(const std::string& provider) const;
  // The first of the given providers (in that order) that lists model.
  std::optional<std::string> provider_listing(const std::string& model,
                                              const std::vector<std::string>& providers) const;
  // Every enabled provider that lists model, in list order.
  std::vector<std::string> enabled_providers_listing(const std::string& model) const;
};

RoutingSnapshot take_snapshot(const ProviderCatalog& providers, const RuleCatalog& rules,
                              const ModelRegistry& registry);
// The same, shared: this thread's last snapshot for as long as none of the
// three has changed, built again only then. Chats read it, never copy it.
std::shared_ptr<const RoutingSnapshot> current_snapshot(const ProviderCatalog& providers,
                                                        const RuleCatalog& rules,
                                                        const ModelRegistry& registry);

// What a chat asks for. "" counts as "auto" for provider and model.
struct ChatAsk {
  std::string provider = "auto";
  std::string model = "auto";
  std::string message;  // what the rules look at
};

bool is_auto(std::string_view value);
// The name as the history shows what was asked: "auto" for "".
std::string asked_name(const std::string& value);

// Every target the message may go to, in order: each enabled rule that
// matches it (a rule whose provider is "auto" resolved to the enabled
// provider listing its model; rules that cannot be resolved to an enabled
// provider are skipped), then the default target unless already present.
// Empty when nothing resolves.
std::vector<RouteTarget> route_targets(std::string_view message, const RoutingSnapshot& snapshot);

// The first enabled provider that lists models, and its first model; an
// empty provider when there is none.
RouteTarget default_target(const RoutingSnapshot& snapshot);

// What may answer after the chosen target failed. Named provider and model:
// nothing else. A named provider with model "auto": the routed targets of
// that provider. A named model with provider "auto": the same model at the
// other providers listing it, in the given order. Both "auto": the routed
// targets as they are.
std::vector<RouteTarget> pinned_fallbacks(const ChatAsk& ask, const std::vector<RouteTarget>& routed,
                                          const std::vector<std::string>& providers_listing_model);

// The targets a chat goes to, in order and at most kMaxChatAttempts, or
// why none can be chosen (invalid: the ask names an unknown or disabled
// provider; not_found: a model nobody lists; unavailable: nothing can take
// it now).
// provider/model "auto"/"auto": the routing rules, then the default.
// An explicit provider with model "auto": its first listed model.
// "auto" with an explicit model: the enabled provider that lists it.
// Both explicit: that pair. The chosen target comes first; what may
// follow it is limited by pinned_fallbacks.
Result<std::vector<RouteTarget>> choose_targets(const ChatAsk& ask, const RoutingSnapshot& snapshot);

// An embedding model: one whose name holds "embed".
bool is_embedding_model(const ModelInfo& model);

// Where an embeddings call goes: one target, no fallback. A named provider
// must be known and enabled; model "auto" is the first embedding model
// listed (by that provider, or by any enabled one in list order); a bare
// model name goes to the first enabled provider listing it.
Result<RouteTarget> choose_embedding_target(const ChatAsk& ask, const RoutingSnapshot& snapshot);

}  // namespace qz::gateway
