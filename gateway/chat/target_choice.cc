#include "chat/target_choice.h"

#include <locale.h>
#include <wctype.h>

#include <cmath>

#include "chat/model_registry.h"
#include "http/percent_decoding.h"
#include "store/provider_store.h"
#include "store/routing_rules_store.h"

namespace qz::gateway {
namespace {

// Case folding for keywords beyond ASCII ("Ärger" matches "ärger"), through
// the C library's Unicode tables; ASCII only if no UTF-8 locale exists.
locale_t utf8_ctype() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

std::u32string folded(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  locale_t locale = utf8_ctype();
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
    if (extra) cp = c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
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
  if (std::floor(value) == value && std::fabs(value) < 9e15) return std::to_string(static_cast<long long>(value));
  return std::to_string(value);
}

// Why the rule matches the message, or "" when it does not.
std::string match_reason(const RoutingRule& rule, std::string_view message) {
  if (rule.match_type == "keyword") {
    if (rule.keyword.empty()) return "";
    if (folded(message).find(folded(rule.keyword)) == std::u32string::npos) return "";
    return "Message contains the keyword \"" + rule.keyword + "\" of rule \"" + rule.name + "\".";
  }
  if (rule.match_type == "length") {
    auto length = utf8_length(message);
    if (static_cast<double>(length) > rule.max_length) return "";
    return "Message length " + std::to_string(length) + " is at most " + number_text(rule.max_length) +
           " characters (rule \"" + rule.name + "\").";
  }
  if (rule.match_type == "fallback") return "Fallback rule \"" + rule.name + "\" matches every message.";
  return "";
}

std::vector<std::string> enabled_providers(const ProviderStore& providers) {
  std::vector<std::string> out;
  for (const auto& p : providers.list()) {
    if (p.enabled) out.push_back(p.name);
  }
  return out;
}

}  // namespace

RouteTarget default_target(const ProviderStore& providers, const ModelRegistry& registry) {
  for (const auto& name : enabled_providers(providers)) {
    auto models = registry.models(name);
    if (!models.empty()) {
      return RouteTarget{name, models.front().name, "",
                         "No rule matched; using the default: the first enabled provider that lists models (" +
                             name + ") and its first model (" + models.front().name + ")."};
    }
  }
  return RouteTarget{};
}

std::vector<RouteTarget> route_targets(std::string_view message, const RoutingRules& rules,
                                       const ProviderStore& providers, const ModelRegistry& registry) {
  std::vector<RouteTarget> out;
  const auto enabled = enabled_providers(providers);
  auto is_enabled = [&](const std::string& name) {
    return std::find(enabled.begin(), enabled.end(), name) != enabled.end();
  };
  for (const auto& rule : rules.list()) {
    if (!rule.enabled) continue;
    auto reason = match_reason(rule, message);
    if (reason.empty()) continue;
    std::string provider = rule.provider;
    if (provider == "auto") {
      auto listing = registry.provider_listing(rule.model, enabled);
      if (!listing) continue;  // no enabled provider lists the model
      provider = *listing;
      reason += " Provider auto: " + provider + " lists " + rule.model + ".";
    } else if (!is_enabled(provider)) {
      continue;
    }
    out.push_back(RouteTarget{provider, rule.model, rule.name, std::move(reason)});
  }
  auto fallback = default_target(providers, registry);
  if (!fallback.provider.empty()) {
    bool present = std::any_of(out.begin(), out.end(), [&](const RouteTarget& t) {
      return t.provider == fallback.provider && t.model == fallback.model;
    });
    if (!present) out.push_back(std::move(fallback));
  }
  return out;
}

}  // namespace qz::gateway
