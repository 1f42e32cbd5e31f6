// Model aliases: names a client asks for ("claude-sonnet-*") mapped onto
// the models that serve them ("ollama/qwen3-coder:30b"), so that clients
// which name only their vendor's models land somewhere useful without
// editing each one. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::gateway {

struct ModelAlias {
  std::string pattern;  // '*' matches any run of characters, the rest itself
  std::string target;   // a model name as clients send it: "provider/model", a bare name or "auto"

  bool operator==(const ModelAlias&) const = default;
};

bool alias_matches(std::string_view pattern, std::string_view name);

// The first alias that matches `asked`, in order: its target.
std::optional<std::string> resolve_model_alias(const std::vector<ModelAlias>& aliases,
                                               std::string_view asked);

// Why a list of aliases cannot be used, naming the entry; "" when it can.
// A target must be a plain name (no '*'), and no target may itself be
// caught by an alias: an alias onto an alias would make the served name
// depend on the list's order in ways nobody reads off it.
std::string model_aliases_problem(const std::vector<ModelAlias>& aliases);

}  // namespace qz::gateway
