#include "chat/provider_endpoint.h"

namespace qz::gateway {

std::optional<ProviderEndpoint> endpoint_of(const ProviderSettings& provider) {
  const auto kind = provider_kind_from_string(provider.type);
  if (!kind) return std::nullopt;
  return ProviderEndpoint{*kind, provider.base_url, provider.api_key};
}

std::string without_key(std::string text, std::string_view key) {
  // Short keys would match ordinary words; they are not secrets worth it.
  if (key.size() < 8) return text;
  const std::string masked = mask_key(key);
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + masked.size())) {
    text.replace(at, key.size(), masked);
  }
  return text;
}

}  // namespace qz::gateway
