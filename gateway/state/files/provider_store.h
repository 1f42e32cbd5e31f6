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

class ProviderStore {
 public:
  // types: the provider types the gateway speaks, checked on every load
  // and save.
  ProviderStore(std::filesystem::path file, std::vector<std::string> types);

  // Reads the file, adding missing built-ins, and writes it back (so that a
  // fresh data dir shows the defaults and the mode is 0600). An unreadable
  // or invalid file is an error for start-up to report.
  Result<void> load();

  std::vector<ProviderSettings> list() const;  // built-ins first, then customs
  // The same list, shared: it never changes, and a change makes a new one.
  std::shared_ptr<const std::vector<ProviderSettings>> shared_list() const;
  std::optional<ProviderSettings> get(const std::string& name) const;
  bool contains(const std::string& name) const;

  struct Updated {
    ProviderSettings provider;
    std::string change_summary;  // for the logs; never holds the key
  };
  // Applies a POST /providers/{name} body; nothing changes unless it
  // succeeds. Failures: invalid (a field), not_found (an unknown provider
  // without a type to create it), internal (the file cannot be written).
  Result<Updated> update(const std::string& name, const Json& body);

  // Called after every successful change, outside the store's lock.
  void on_change(std::function<void(const ProviderSettings&)> callback);

 private:
  Result<void> save_locked(const std::vector<ProviderSettings>& providers);
  bool is_valid_type(const std::string& type) const;

  std::filesystem::path file_;
  std::vector<std::string> types_;
  mutable std::mutex mutex_;
  // Replaced whole on a change, never edited: readers may keep it.
  std::shared_ptr<const std::vector<ProviderSettings>> providers_ =
      std::make_shared<const std::vector<ProviderSettings>>();
  std::vector<std::function<void(const ProviderSettings&)>> listeners_;
};

bool is_valid_provider_name(std::string_view name);

}  // namespace qz::gateway
