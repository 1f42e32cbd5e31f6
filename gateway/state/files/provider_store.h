// The providers in configs/providers.json, written atomically. Thread-safe.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/snapshot.h"
#include "state/provider_catalog.h"

namespace qz::gateway {

// Applies a POST /providers/{name} body to `providers` (types: those the
// gateway speaks); on failure `providers` may hold part of the change:
// apply to a copy.
// The responses_api setting as asked, or its default when none was asked
// (the built-in openai native, other OpenAI-type providers translate); an
// error text when it does not fit the provider.
std::string settle_responses_api(ProviderSettings& p, const std::optional<std::string>& asked);

Result<ProviderCatalog::Updated> apply_provider_update(std::vector<ProviderSettings>& providers,
                                                       const std::vector<std::string>& types,
                                                       const std::string& name, const Json& body);
// The built-in providers as a fresh data directory has them.
const std::vector<ProviderSettings>& default_providers();

class ProviderStore final : public ProviderCatalog {
 public:
  // types: the provider types the gateway speaks, checked on every load
  // and save.
  ProviderStore(std::filesystem::path file, std::vector<std::string> types);

  // Reads the file, adding missing built-ins, and writes it back (so that a
  // fresh data dir shows the defaults and the mode is 0600). An unreadable
  // or invalid file is an error for start-up to report.
  Result<void> load();

  std::shared_ptr<const std::vector<ProviderSettings>> shared_list() const override {
    return providers_.load();
  }
  Result<Updated> update(const std::string& name, const Json& body) override;

  Result<ProviderSettings> remove(const std::string& name) override;
  void on_change(std::function<void(const ProviderSettings&)> callback) override;

 private:
  Result<void> save_locked(const std::vector<ProviderSettings>& providers);
  bool is_valid_type(const std::string& type) const;

  std::filesystem::path file_;
  std::vector<std::string> types_;
  std::mutex mutex_;  // writers and listeners; readers never take it
  // Replaced whole on a change, never edited: readers may keep it.
  Snapshot<std::vector<ProviderSettings>> providers_{std::make_shared<const std::vector<ProviderSettings>>()};
  std::vector<std::function<void(const ProviderSettings&)>> listeners_;
};

}  // namespace qz::gateway
