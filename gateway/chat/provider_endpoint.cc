#include "chat/provider_endpoint.h"

#include "base/net/key_masking.h"

namespace qz::gateway {

std::optional<ProviderEndpoint> endpoint_of(const ProviderSettings& provider) {
  const auto kind = provider_kind_from_string(provider.type);
  if (!kind) return std::nullopt;
  return ProviderEndpoint{*kind, provider.base_url, provider.api_key};
}

}  // namespace qz::gateway
