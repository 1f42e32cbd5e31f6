/*
 * Turns what a chat asks for and one snapshot of the stores into an ordered list of targets.
 * current_snapshot builds a new snapshot only when one of the stores' lists has been replaced.
 * choose_targets then settles the first target, using route_targets to try the rules if the model
 * is left open, and pinned_fallbacks decides what may follow it. The choice reads only its
 * arguments, so the same ask and snapshot give the same targets. Embedding calls take their own
 * path and get a single target.
 */
#include "chat/target_choice.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>

#include "chat/model_registry.h"
#include "common/text.h"

namespace qz::gateway {
namespace {

// Case folding for keywords beyond ASCII ("Ärger" matches "ärger"), through
// the C library's Unicode tables; ASCII only if no UTF-8 locale exists.
locale_t utf8_ctype() {
  // Made once, on first use, and kept for the life of the process. Where the locale does not exist
  // newlocale returns null, and folded then leaves characters beyond ASCII unchanged.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Decodes UTF-8 into code points and lowers each one, so a search in the result compares whole
// characters. Malformed text is not refused: a stray continuation byte becomes a code point of its
// own, and a sequence cut off by the end of the text gives whatever its bytes add up to.
std::u32string folded(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  locale_t locale = utf8_ctype();
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t extra = c < 0x80             ? 0
                        : (c & 0xE0) == 0xC0 ? 1
                        : (c & 0xF0) == 0xE0 ? 2
                        : (c & 0xF8) == 0xF0 ? 3
                                             : 0;
    // The mask keeps the payload bits of the lead byte, one fewer for each extra byte. "Ä" is C3
    // 84: extra is 1, the mask 0x1F leaves 3, and 3 << 6 | 4 gives U+00C4, which is lowered to
    // U+00E4.
    if (extra) cp = c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // Steps over the announced length even when the text ended early; i may then lie past the end,
    // which ends the loop.
    i += extra + 1;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (locale) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    }
    out.push_back(cp);
  }
  return out;
}

std::string number_text(double value) {
  // Whole values print without decimals: 200.0 gives "200", while 0.5 gives "0.500000". The bound
  // keeps the cast inside the range of long long, outside which it would be undefined.
  if (std::floor(value) == value && std::fabs(value) < 9e15)
    return std::to_string(static_cast<long long>(value));
  return std::to_string(value);
}

// Why the rule matches the message, or "" when it does not.
std::string match_reason(const RoutingRule& rule, std::string_view message) {
  if (rule.match_type == "keyword") {
    // An empty keyword would be found in every message, so such a rule is made to match none.
    if (rule.keyword.empty()) return "";
    if (folded(message).find(folded(rule.keyword)) == std::u32string::npos) return "";
    return "Message contains the keyword \"" + rule.keyword + "\" of rule \"" + rule.name + "\".";
  }
  if (rule.match_type == "length") {
    auto length = utf8_length(message);
    // The limit is inclusive: with a max_length of 10, a message of length 10 matches and one of
    // length 11 does not.
    if (static_cast<double>(length) > rule.max_length) return "";
    return "Message length " + std::to_string(length) + " is at most " + number_text(rule.max_length) +
           " characters (rule \"" + rule.name + "\").";
  }
  if (rule.match_type == "fallback") return "Fallback rule \"" + rule.name + "\" matches every message.";
  // A match type not handled above matches nothing, and route_targets then skips the rule.
  return "";
}

std::string known_providers(const RoutingSnapshot& snapshot) {
  std::string names;
  for (const auto& p : snapshot.providers) names += (names.empty() ? "" : ", ") + p.name;
  return names;
}

Failure<Error> refuse(ErrorKind kind, std::string message) { return Fail(kind, std::move(message)); }

}  // namespace

std::vector<std::string> RoutingSnapshot::enabled_providers() const {
  std::vector<std::string> out;
  for (const auto& p : providers) {
    if (p.enabled) out.push_back(p.name);
  }
  return out;
}

// The pointer leads into this snapshot's own list, so it must not be used after the snapshot is
// gone or its providers have changed.
const ProviderSettings* RoutingSnapshot::provider(const std::string& name) const {
  for (const auto& p : providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const std::vector<ModelInfo>& RoutingSnapshot::models_of(const std::string& provider) const {
  static const std::vector<ModelInfo> kNone;
  auto it = models.find(provider);
  // A provider without an entry and one with a null list both read as empty. The shared empty list
  // is static because the caller gets a reference.
  return it == models.end() || !it->second ? kNone : *it->second;
}

std::optional<std::string> RoutingSnapshot::provider_listing(const std::string& model,
                                                             const std::vector<std::string>& names) const {
  for (const auto& name : names) {
    const auto& listed = models_of(name);
    if (std::any_of(listed.begin(), listed.end(), [&](const ModelInfo& m) { return m.name == model; }))
      return name;
  }
  return std::nullopt;
}

std::vector<std::string> RoutingSnapshot::enabled_providers_listing(const std::string& model) const {
  std::vector<std::string> out;
  for (const auto& name : enabled_providers()) {
    // A list of one name turns the search into a yes-or-no question about that provider.
    if (provider_listing(model, {name})) out.push_back(name);
  }
  return out;
}

RoutingSnapshot take_snapshot(const ProviderCatalog& providers, const RuleCatalog& rules,
                              const ModelRegistry& registry) {
  return *current_snapshot(providers, rules, registry);
}

std::shared_ptr<const RoutingSnapshot> current_snapshot(const ProviderCatalog& providers,
                                                        const RuleCatalog& rules,
                                                        const ModelRegistry& registry) {
  // The lists it was built from, held: a list that is the same object is
  // the same list, since the stores replace theirs whole on a change.
  struct Built {
    std::shared_ptr<const std::vector<ProviderSettings>> providers;
    std::shared_ptr<const std::map<std::string, ModelList>> models;
    std::shared_ptr<const std::vector<RoutingRule>> rules;
    std::shared_ptr<const RoutingSnapshot> snapshot;
  };
  // One cache per thread, so it needs no lock. It holds the three lists as well as the snapshot:
  // while they are held, no new list can take the address of an old one, so equal pointers do mean
  // unchanged lists.
  thread_local Built last;
  auto now_providers = providers.shared_list();
  auto now_models = registry.shared_models();
  auto now_rules = rules.ordered();
  if (!last.snapshot || now_providers != last.providers || now_models != last.models ||
      now_rules != last.rules) {
    auto snapshot = std::make_shared<RoutingSnapshot>();
    snapshot->providers = *now_providers;
    snapshot->models = *now_models;
    snapshot->rules = *now_rules;
    // Comes last because it moves the pointers that the copies above read through.
    last = Built{std::move(now_providers), std::move(now_models), std::move(now_rules), std::move(snapshot)};
  }
  // The caller shares ownership, so a chat keeps its snapshot even if this thread builds a newer
  // one meanwhile.
  return last.snapshot;
}

bool is_auto(std::string_view value) { return value.empty() || value == "auto"; }

std::string asked_name(const std::string& value) { return is_auto(value) ? "auto" : value; }

RouteTarget default_target(const RoutingSnapshot& snapshot) {
  for (const auto& name : snapshot.enabled_providers()) {
    const auto& models = snapshot.models_of(name);
    if (!models.empty()) {
      return RouteTarget{
          name, models.front().name, "",
          "No rule matched; using the default: the first enabled provider that lists models (" + name +
              ") and its first model (" + models.front().name + ")."};
    }
  }
  // The empty provider name means there is no default; route_targets tests for it.
  return RouteTarget{};
}

std::vector<RouteTarget> route_targets(std::string_view message, const RoutingSnapshot& snapshot) {
  std::vector<RouteTarget> out;
  const auto enabled = snapshot.enabled_providers();
  auto is_enabled = [&](const std::string& name) {
    return std::find(enabled.begin(), enabled.end(), name) != enabled.end();
  };
  for (const auto& rule : snapshot.rules) {
    if (!rule.enabled) continue;
    auto reason = match_reason(rule, message);
    if (reason.empty()) continue;
    std::string provider = rule.provider;
    if (provider == "auto") {
      // The enabled names are in list order, so when two providers list the model the earlier one
      // gets it.
      auto listing = snapshot.provider_listing(rule.model, enabled);
      if (!listing) continue;  // no enabled provider lists the model
      provider = *listing;
      reason += " Provider auto: " + provider + " lists " + rule.model + ".";
    } else if (!is_enabled(provider)) {
      continue;
    }
    out.push_back(RouteTarget{provider, rule.model, rule.name, std::move(reason)});
  }
  auto fallback = default_target(snapshot);
  if (!fallback.provider.empty()) {
    // Only provider and model are compared, so a rule that already leads to the default pair keeps
    // its own name and reason. Two rules may still give the same pair here; choose_targets drops
    // the repeat.
    bool present = std::any_of(out.begin(), out.end(), [&](const RouteTarget& t) {
      return t.provider == fallback.provider && t.model == fallback.model;
    });
    if (!present) out.push_back(std::move(fallback));
  }
  return out;
}

std::vector<RouteTarget> pinned_fallbacks(const ChatAsk& ask, const std::vector<RouteTarget>& routed,
                                          const std::vector<std::string>& providers_listing_model) {
  // The two cases where both names are open or both are given return first. After them a named
  // provider implies an open model, and the last loop can rely on a named model.
  if (is_auto(ask.provider) && is_auto(ask.model)) return routed;
  std::vector<RouteTarget> out;
  if (!is_auto(ask.provider) && !is_auto(ask.model)) return out;
  if (!is_auto(ask.provider)) {
    for (const auto& t : routed) {
      if (t.provider == ask.provider) out.push_back(t);
    }
    return out;
  }
  // The provider chosen first is usually in this list as well; choose_targets leaves it out as
  // already seen.
  for (const auto& name : providers_listing_model) {
    out.push_back(
        RouteTarget{name, ask.model, "", "provider " + name + " lists model " + ask.model + " too"});
  }
  return out;
}

namespace {

// A provider named in a request: known and enabled.
Result<void> check_named_provider(const std::string& provider, const RoutingSnapshot& snapshot) {
  const auto* settings = snapshot.provider(provider);
  if (!settings) {
    return refuse(ErrorKind::invalid, "Unknown provider \"" + provider + "\": use \"auto\" or one of " +
                                          known_providers(snapshot) + ".");
  }
  if (!settings->enabled) {
    return refuse(ErrorKind::invalid, "Provider \"" + provider +
                                          "\" is disabled: enable it with POST /providers/" + provider +
                                          " {\"enabled\": true}, or choose another provider.");
  }
  return Ok();
}

}  // namespace

Result<std::vector<RouteTarget>> choose_targets(const ChatAsk& ask, const RoutingSnapshot& snapshot) {
  const std::string& provider = ask.provider;
  const std::string& model = ask.model;
  // The rules' targets count only where the model is left open: a named
  // model goes to the named provider or to those that list it.
  std::vector<RouteTarget> routed;
  // This runs for a named provider too: the rules do not pick its first target, but
  // pinned_fallbacks offers the routed targets that belong to it.
  if (is_auto(model)) routed = route_targets(ask.message, snapshot);

  std::vector<RouteTarget> targets;
  if (is_auto(provider) && is_auto(model)) {
    // When something was routed, targets is still empty after this branch and the loop at the end
    // fills it, so a successful result holds at least one target.
    if (routed.empty()) {
      return refuse(ErrorKind::unavailable,
                    "No provider can take the chat: no routing rule leads to an enabled provider and no "
                    "enabled provider lists models. Enable a reachable provider (POST /providers/{name}) "
                    "and check it with GET /providers/{name}/test.");
    }
  } else if (!is_auto(provider)) {
    // Checked before the model list, so that an unknown or disabled provider is reported as such
    // and not as one without models.
    if (auto named = check_named_provider(provider, snapshot); !named) return Fail(named.error());
    const auto& listed = snapshot.models_of(provider);
    if (is_auto(model)) {
      if (listed.empty()) {
        return refuse(ErrorKind::unavailable,
                      "Provider \"" + provider +
                          "\" lists no models yet: check that it is reachable with GET /providers/" +
                          provider + "/test, or name a model.");
      }
      targets.push_back(
          RouteTarget{provider, listed.front().name, "", "the first model of provider " + provider});
    } else {
      // A provider not probed yet (or unreachable) has no list to check
      // against; the upstream itself then says whether the model exists.
      const bool known = listed.empty() || std::any_of(listed.begin(), listed.end(),
                                                       [&](const ModelInfo& m) { return m.name == model; });
      if (!known) {
        return refuse(ErrorKind::not_found, "Model \"" + model + "\" is not listed by provider \"" +
                                                provider + "\"; GET /models shows the models available.");
      }
      targets.push_back(RouteTarget{provider, model, "", "provider and model as requested"});
    }
  } else {
    const auto listing = snapshot.provider_listing(model, snapshot.enabled_providers());
    if (!listing) {
      return refuse(ErrorKind::not_found, "No enabled provider lists model \"" + model +
                                              "\"; GET /models shows the models available.");
    }
    targets.push_back(RouteTarget{*listing, model, "", "provider " + *listing + " lists model " + model});
  }

  std::vector<std::string> listing;
  // Filled only for a named model with an open provider, the one case in which pinned_fallbacks
  // reads it.
  if (is_auto(provider) && !is_auto(model)) listing = snapshot.enabled_providers_listing(model);
  for (auto& target : pinned_fallbacks(ask, routed, listing)) {
    // The limit counts targets kept, not candidates tried. If the routed targets are A, B, A, C,
    // D, the second A is dropped as seen, C becomes the third target, and the loop stops before D.
    if (targets.size() >= kMaxChatAttempts) break;
    const bool seen = std::any_of(targets.begin(), targets.end(), [&](const RouteTarget& t) {
      return t.provider == target.provider && t.model == target.model;
    });
    if (!seen) targets.push_back(std::move(target));
  }
  return targets;
}

bool is_embedding_model(const ModelInfo& model) {
  // The name is lowered first, so capitals in it make no difference.
  return lower(model.name).find("embed") != std::string::npos;
}

Result<RouteTarget> choose_embedding_target(const ChatAsk& ask, const RoutingSnapshot& snapshot) {
  const std::string& provider = ask.provider;
  const std::string& model = ask.model;
  if (!is_auto(provider)) {
    // Done before the model is looked at, because both cases below use a named provider without
    // testing again that it is enabled.
    if (auto named = check_named_provider(provider, snapshot); !named) return Fail(named.error());
  }
  if (is_auto(model)) {
    // Vectors of different models do not compare, so "auto" is one fixed
    // choice and never falls back to another model.
    const auto providers =
        is_auto(provider) ? snapshot.enabled_providers() : std::vector<std::string>{provider};
    // Goes through the providers in order and each one's models in listed order; a provider with
    // an empty list is simply passed over. The same snapshot therefore gives the same model each
    // time.
    for (const auto& p : providers) {
      for (const auto& m : snapshot.models_of(p)) {
        if (is_embedding_model(m)) return RouteTarget{p, m.name, "", "the first embedding model listed"};
      }
    }
    return refuse(ErrorKind::invalid,
                  "No embedding model is listed" +
                      (is_auto(provider) ? std::string() : " by provider \"" + provider + "\"") +
                      ": name one in \"model\" (GET /models shows the models available).");
  }
  // The pair is passed on without a look at the provider's list, so a model the list lacks goes
  // through here, where choose_targets would answer not_found if the list had entries.
  if (!is_auto(provider)) return RouteTarget{provider, model, "", "provider and model as requested"};
  const auto listing = snapshot.provider_listing(model, snapshot.enabled_providers());
  if (!listing) {
    return refuse(ErrorKind::not_found, "No enabled provider lists model \"" + model +
                                            "\"; GET /models shows the models available.");
  }
  return RouteTarget{*listing, model, "", "provider " + *listing + " lists model " + model};
}

}  // namespace qz::gateway
