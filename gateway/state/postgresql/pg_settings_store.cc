/*
 * Merges two sources into one settings snapshot: shared fields from the database, per-process
 * fields from the local store. reload parses the shared fields with the local snapshot as its
 * base, update parses the body with the snapshot in force. Both hold write_mutex_ and swap the
 * snapshot as their last step, so an error on the way leaves readers with the previous one.
 */
#include "state/postgresql/pg_settings_store.h"

#include "state/postgresql/shared_catalog.h"

namespace qz::gateway {

PgSettingsStore::PgSettingsStore(SharedStore& store, ApiSettingsStore& local)
    : store_(store), local_(local), settings_(local.snapshot()) {}

Result<void> PgSettingsStore::reload(PgConnection& conn) {
  auto shared = load_shared_settings(conn);
  if (!shared) return Fail(shared.error());
  std::lock_guard lock(write_mutex_);
  // A field a newer gateway knows and this one does not is left out.
  Json known = Json::object();
  for (const auto& field : settings_fields()) {
    // A per-process field is passed over even if the store has a row for it.
    if (!field.per_process && shared->contains(field.name)) known[field.name] = (*shared)[field.name];
  }
  auto parsed = parse_api_settings(known, *local_.snapshot());
  if (!parsed) return Fail(ErrorKind::invalid, "the shared settings: " + parsed.error().message);
  settings_.store(std::make_shared<const ApiSettings>(std::move(*parsed)));
  return Ok();
}

Result<SettingsStore::Updated> PgSettingsStore::update(const Json& body) {
  std::lock_guard lock(write_mutex_);
  const auto current = settings_.load();
  auto parsed = parse_api_settings(body, *current);
  if (!parsed) return Fail(parsed.error());
  Json own = Json::object();
  bool shared_change = false;
  for (const auto& field : settings_fields()) {
    if (!body.contains(field.name)) continue;
    if (field.per_process) {
      own[field.name] = body[field.name];
    } else {
      shared_change = true;
    }
  }
  if (shared_change) {
    // The whole parsed settings go along, not just the fields of the body; put_shared_settings
    // leaves out the per-instance ones.
    const Json all = api_settings_json(*parsed);
    auto put = store_.run<bool>([&all](PgConnection& conn) -> Result<bool> {
      if (auto written = put_shared_settings(conn, all); !written) return Fail(written.error());
      return true;
    });
    if (!put) {
      if (put.error().kind == ErrorKind::unavailable) return Fail(put.error());
      return Fail(ErrorKind::internal,
                  "Could not save the settings in the shared store (" + put.error().message + ").");
    }
  }
  // Comes after the database, so a refusal there leaves the local store untouched.
  if (!own.empty()) {
    if (auto kept = local_.update(own); !kept) return Fail(kept.error());
  }
  Updated result;
  result.change_summary = settings_change_summary(*current, *parsed);
  // Copied, because the snapshot below moves from parsed.
  result.settings = *parsed;
  settings_.store(std::make_shared<const ApiSettings>(std::move(*parsed)));
  return result;
}

}  // namespace qz::gateway
