// Where the api settings are kept. Readers take the snapshot in force,
// which a change replaces whole: a request never waits for a write, and a
// reader keeps a consistent set however long it holds it.
#pragma once

#include <memory>
#include <string>

#include "base/json/json.h"
#include "common/result.h"
#include "state/api_settings.h"

namespace qz::gateway {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  virtual std::shared_ptr<const ApiSettings> snapshot() const = 0;
  ApiSettings get() const { return *snapshot(); }
  // What `view` gives of the settings in force, without copying them.
  template <typename View>
  auto read(View view) const {
    const auto settings = snapshot();
    return view(static_cast<const ApiSettings&>(*settings));
  }

  struct Updated {
    ApiSettings settings;
    std::string change_summary;
  };
  // Validates and stores a POST body; nothing changes unless it succeeds.
  // Failures: invalid (a field), internal or unavailable (not stored).
  virtual Result<Updated> update(const Json& body) = 0;
};

}  // namespace qz::gateway
