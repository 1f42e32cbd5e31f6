/*
 * Maps a requested model name to the target of the first pattern that matches it, and checks alias
 * lists for entries that break the rules. Resolving and checking share one matcher, so a target is
 * refused by the same test that would catch it as a request.
 */
#include "base/model_alias.h"

namespace qz::gateway {
namespace {

// Names go into logs and upstream bodies: printable ASCII without spaces.
bool plain_name(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

bool alias_matches(std::string_view pattern, std::string_view name) {
  // Greedy matching with one saved star: linear enough for names.
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // The last star takes in one more character and the rest of the pattern starts over: "*mini"
      // on "gpt-4o-mini" moves resume from 0 to 7, where "mini" fits.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<std::string> resolve_model_alias(const std::vector<ModelAlias>& aliases,
                                               std::string_view asked) {
  for (const auto& alias : aliases) {
    if (alias_matches(alias.pattern, asked)) return alias.target;
  }
  return std::nullopt;
}

std::string model_aliases_problem(const std::vector<ModelAlias>& aliases) {
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    const auto& alias = aliases[i];
    const std::string where = "model_aliases[" + std::to_string(i) + "]";
    if (!plain_name(alias.pattern)) {
      return where + ".pattern must be a model name or pattern of printable characters without spaces";
    }
    // plain_name lets '*' through, as patterns need it, so targets are tested for it separately.
    if (!plain_name(alias.target) || alias.target.find('*') != std::string::npos) {
      return where + ".target must be a model name without '*', such as \"ollama/qwen3-coder:30b\"";
    }
    // k runs over the entry itself too: "claude-*" onto "claude-local" is refused. A lone "*"
    // catches every target, so no list holding one passes.
    for (std::size_t k = 0; k < aliases.size(); ++k) {
      if (alias_matches(aliases[k].pattern, alias.target)) {
        return where + ".target \"" + alias.target + "\" is itself caught by model_aliases[" +
               std::to_string(k) + "] (\"" + aliases[k].pattern +
               "\"): an alias onto an alias is not allowed";
      }
    }
  }
  return "";
}

}  // namespace qz::gateway
