// How to reach a configured provider: its stored settings turned into the
// endpoint the wire protocols speak to.
#pragma once

#include <optional>

#include "upstream/provider_protocol.h"
#include "store/provider_store.h"

namespace qz::gateway {

// nullopt when the stored type is neither "ollama" nor "openai". The key
// goes along as given; an Ollama-type provider with a key (ollama_cloud)
// sends it as a Bearer token like OpenAI does.
std::optional<ProviderEndpoint> endpoint_of(const ProviderSettings& provider);

// The text with every occurrence of the key replaced by its masked form, for
// upstream error messages that echo what they were sent before they reach
// a log, an answer or the history.
std::string without_key(std::string text, std::string_view key);

}  // namespace qz::gateway
