/*
 * Looks up the protocol by the stored type and joins it with the provider's base URL and key.
 */
#include "chat/provider_endpoint.h"

#include "providers/provider.h"

namespace qz::gateway {

std::optional<ProviderEndpoint> endpoint_of(const ProviderSettings& provider) {
  const Provider* protocol = provider_for(provider.type);
  if (!protocol) return std::nullopt;
  return ProviderEndpoint{protocol, provider.base_url, provider.api_key};
}

}  // namespace qz::gateway
