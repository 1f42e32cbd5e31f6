#include "chat/provider_endpoint.h"

#include "upstream/key_masking.h"

namespace qz::gateway {

std::optional<ProviderEndpoint> endpoint_of(const ProviderSettings& provider) {
  const auto kind = provider_kind_from_string(provider.type);
  if (!kind) return std::nullopt;
  return ProviderEndpoint{*kind, provider.base_url, provider.api_key};
}

std::string without_key(std::string text, std::string_view key) {
  if (key.empty()) return text;
  return mask_key_traces(std::move(text), key, mask_key(key));
}

}  // namespace qz::gateway
