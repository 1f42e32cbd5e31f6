/*
 * Keeps the one list of protocols and looks them up by type. The registry is built on first use
 * and never changes afterwards, so the pointers and names it hands out stay valid.
 */
#include "providers/provider.h"

#include "providers/anthropic/anthropic_provider.h"
#include "providers/ollama/ollama_provider.h"
#include "providers/openai/openai_provider.h"

namespace qz::gateway {
namespace {

struct Registry {
  std::vector<const Provider*> protocols;
  std::vector<std::string> types;
};

const Registry& registry() {
  static const OllamaProvider ollama;
  static const OpenAiProvider openai;
  static const AnthropicProvider anthropic;
  // Built after the three providers it points to, and so destroyed before them.
  static const Registry r = [] {
    Registry out;
    out.protocols = {&ollama, &openai, &anthropic};
    for (const auto* p : out.protocols) out.types.emplace_back(p->type());
    return out;
  }();
  return r;
}

}  // namespace

const Provider* provider_for(std::string_view type) {
  for (const auto* p : registry().protocols) {
    if (p->type() == type) return p;
  }
  return nullptr;
}

const std::vector<std::string>& provider_types() { return registry().types; }

std::string provider_type_choices() {
  const auto& types = provider_types();
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    // With three types, the second follows ", " and the last " or ", as in "a, b or c".
    if (i > 0) out += i + 1 == types.size() ? " or " : ", ";
    out += types[i];
  }
  return out;
}

}  // namespace qz::gateway
