// How to reach a configured provider: its stored settings turned into the
// endpoint the wire protocols speak to.
#pragma once

#include <optional>

#include "base/net/key_masking.h"
#include "providers/provider_protocol.h"
#include "state/provider_catalog.h"

namespace qz::gateway {

// nullopt when the stored type is no protocol the gateway speaks. The key
// goes along as given; an Ollama-type provider with a key (ollama_cloud)
// sends it as a Bearer token like OpenAI does.
std::optional<ProviderEndpoint> endpoint_of(const ProviderSettings& provider);

}  // namespace qz::gateway
