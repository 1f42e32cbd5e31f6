// The api settings in configs/api_settings.json, written atomically. Where
// the gateway listens takes effect at the next start; the running server
// keeps what it started with. Thread-safe.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/snapshot.h"
#include "state/settings_store.h"

namespace qz::gateway {

class ApiSettingsStore final : public SettingsStore {
 public:
  explicit ApiSettingsStore(std::filesystem::path file);

  Result<void> load();  // start-up: a bad file is fatal
  std::shared_ptr<const ApiSettings> snapshot() const override { return settings_.load(); }
  Result<Updated> update(const Json& body) override;

 private:
  std::filesystem::path file_;
  std::mutex write_mutex_;  // one writer at a time; readers never take it
  Snapshot<ApiSettings> settings_{std::make_shared<const ApiSettings>()};
};

}  // namespace qz::gateway
