// Provider settings: the three built-in providers plus custom ones, kept in
// configs/providers.json (mode 0600, since it holds API keys). Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/net/key_masking.h"
#include "common/result.h"

namespace qz::gateway {

struct ProviderSettings {
  std::string name;
  std::string type;  // "ollama" or "openai" (wire format spoken upstream)
  std::string base_url;
  std::string api_key;
  bool enabled = false;
  bool built_in = false;
};

// The provider as GET /providers shows it: the key masked.
Json public_provider_json(const ProviderSettings& provider);

// The providers the gateway may route to. Readers take the shared list in
// force, which a change replaces whole: a request never waits for a write.
class ProviderCatalog {
 public:
  virtual ~ProviderCatalog() = default;

  // Built-ins first, then customs; never changes once made.
  virtual std::shared_ptr<const std::vector<ProviderSettings>> shared_list() const = 0;
  std::vector<ProviderSettings> list() const { return *shared_list(); }
  std::optional<ProviderSettings> get(const std::string& name) const;
  bool contains(const std::string& name) const;

  struct Updated {
    ProviderSettings provider;
    std::string change_summary;  // for the logs; never holds the key
  };
  // Applies a POST /providers/{name} body; nothing changes unless it
  // succeeds. Failures: invalid (a field), not_found (an unknown provider
  // without a type to create it), conflict (one that exists, with "create":
  // true), internal or unavailable (not stored).
  virtual Result<Updated> update(const std::string& name, const Json& body) = 0;

  // Removes a custom provider and gives what it was. Failures: not_found,
  // conflict (a built-in, which can only be disabled), internal or
  // unavailable (not stored). Listeners hear of it with the removed
  // settings.
  virtual Result<ProviderSettings> remove(const std::string& name) = 0;

  // Called after every successful change, outside any lock of the store.
  virtual void on_change(std::function<void(const ProviderSettings&)> callback) = 0;
};

bool is_valid_provider_name(std::string_view name);

// A model asked for as "provider/model", where that provider is configured
// and the ask leaves the provider to auto or names the same one, is that
// provider's model: `provider` and `model` become the two parts. Any other
// name stays whole (model names may hold slashes themselves).
void split_qualified_model(std::string& provider, std::string& model,
                           const std::function<bool(const std::string&)>& is_known_provider);

}  // namespace qz::gateway
