/*
 * Loads and changes settings kept in a JSON file, publishing each accepted version as an immutable
 * snapshot. Both paths parse, then write the file, then publish, so a failure at any step leaves
 * readers on the previous settings.
 */
#include "state/files/api_settings_store.h"

#include "base/atomic_file.h"
#include "base/json/json_fields.h"

namespace qz::gateway {

ApiSettingsStore::ApiSettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

Result<void> ApiSettingsStore::load() {
  auto root = read_json_config(file_, "{\"host\", \"port\", \"allowed_origins\"}");
  if (!root) return Fail(root.error());
  auto parsed = parse_api_settings(*root, ApiSettings{});
  if (!parsed) return Fail(ErrorKind::invalid, file_.string() + ": " + parsed.error().message);
  std::lock_guard lock(write_mutex_);
  // Writes the settings back with defaults filled in, so start-up also fails when the file cannot
  // be written.
  if (auto saved = write_file_atomically(file_, api_settings_json(*parsed).dump(2) + "\n", 0600); !saved)
    return saved;
  settings_.store(std::make_shared<const ApiSettings>(std::move(*parsed)));
  return Ok();
}

Result<SettingsStore::Updated> ApiSettingsStore::update(const Json& body) {
  std::lock_guard lock(write_mutex_);
  // Read under the lock, so two updates cannot start from the same settings and lose one's change.
  const auto current = settings_.load();
  auto parsed = parse_api_settings(body, *current);
  if (!parsed) return Fail(parsed.error());
  if (auto saved = write_file_atomically(file_, api_settings_json(*parsed).dump(2) + "\n", 0600); !saved) {
    return Fail(ErrorKind::internal, "Could not save the settings (" + saved.error().message +
                                         "); check that the data directory is writable.");
  }
  Updated result;
  // Must come before the move below, which empties *parsed.
  result.change_summary = settings_change_summary(*current, *parsed);
  result.settings = *parsed;
  settings_.store(std::make_shared<const ApiSettings>(std::move(*parsed)));
  return result;
}

}  // namespace qz::gateway
