/*
 * Holds the access keys as an immutable list in memory that is replaced whole. Lookups load the
 * current list without a lock. A change takes the mutex, goes to the database first and edits a
 * copy of the list only when that succeeded, so a failed write leaves memory as it was. Times of
 * last use gather in a map until save() writes them together.
 */
#include "state/postgresql/pg_key_store.h"

#include <algorithm>

#include "state/files/access_keys.h"
#include "state/postgresql/shared_catalog.h"

namespace qz::gateway {
namespace {

// An unavailable store keeps its own error kind, so callers can tell it from a failed write, which
// becomes an internal error.
Error store_failed(const Error& error) {
  if (error.kind == ErrorKind::unavailable) return error;
  return Error{ErrorKind::internal,
               "Could not save the access key in the shared store (" + error.message + ")."};
}

}  // namespace

PgKeyStore::PgKeyStore(SharedStore& store) : store_(store) {}

// A failed read leaves the list in force untouched.
Result<void> PgKeyStore::reload(PgConnection& conn) {
  auto keys = load_access_keys(conn);
  if (!keys) return Fail(keys.error());
  std::lock_guard lock(mutex_);
  keys_.store(std::make_shared<const std::vector<AccessKey>>(std::move(*keys)));
  return Ok();
}

// Call with mutex_ held: two edits at once would both start from the same list, and the later
// store would drop the other's change. Readers keep whichever list they loaded.
void PgKeyStore::replace(const std::function<void(std::vector<AccessKey>&)>& edit) {
  auto keys = *keys_.load();
  edit(keys);
  keys_.store(std::make_shared<const std::vector<AccessKey>>(std::move(keys)));
}

std::optional<AccessKey> PgKeyStore::get(const std::string& name) const {
  const auto keys = keys_.load();
  for (const auto& key : *keys) {
    if (key.name == name) return key;
  }
  return std::nullopt;
}

std::optional<AccessKey> PgKeyStore::get_by_id(const std::string& id) const {
  const auto keys = keys_.load();
  for (const auto& key : *keys) {
    if (key.id == id) return key;
  }
  return std::nullopt;
}

std::optional<AccessKey> PgKeyStore::find(std::string_view presented) const {
  return match_access_key(*keys_.load(), store_.access_key_secret(), presented);
}

Result<KeyStore::Created> PgKeyStore::create(const Json& fields) {
  auto made = new_access_key(fields, store_.access_key_secret());
  if (!made) return Fail(made.error());
  std::lock_guard lock(mutex_);
  const AccessKey& key = made->key;
  auto added = store_.run<bool>([&key](PgConnection& conn) { return insert_access_key(conn, key); });
  if (!added) return Fail(store_failed(added.error()));
  // False means the name is taken. The database decides this, not the list in memory, so a key
  // from another gateway counts even before its notice arrives.
  if (!*added) return key_name_taken(key.name);
  // `key` refers into *made, so it must be copied into the list before *made is moved out below.
  replace([&key](std::vector<AccessKey>& keys) { keys.push_back(key); });
  return std::move(*made);
}

Result<AccessKey> PgKeyStore::update(const std::string& name, const Json& fields) {
  std::lock_guard lock(mutex_);
  auto current = get(name);
  if (!current) {
    return Fail(ErrorKind::not_found,
                "No access key is named \"" + name + "\"; GET /access-keys lists them.");
  }
  AccessKey changed = *current;
  // The fields are applied to a copy, so a rejected value changes nothing. Sending the key's
  // present name along is accepted.
  if (auto problem = apply_key_fields(fields, changed); !problem.empty())
    return Fail(ErrorKind::invalid, problem);
  if (fields.contains("name") && fields.at("name") != name) {
    return Fail(ErrorKind::invalid, "A key cannot be renamed; make a new one and revoke this one.");
  }
  auto put = store_.run<bool>([&changed](PgConnection& conn) -> Result<bool> {
    if (auto written = put_access_key(conn, changed); !written) return Fail(written.error());
    return true;
  });
  if (!put) return Fail(store_failed(put.error()));
  replace([&changed](std::vector<AccessKey>& keys) {
    for (auto& k : keys) {
      if (k.name == changed.name) k = changed;
    }
  });
  return changed;
}

Result<void> PgKeyStore::revoke(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto gone = store_.run<bool>([&name](PgConnection& conn) { return delete_access_key(conn, name); });
  if (!gone) return Fail(store_failed(gone.error()));
  if (!*gone) return Fail(ErrorKind::not_found, "No access key is named \"" + name + "\".");
  replace([&name](std::vector<AccessKey>& keys) {
    std::erase_if(keys, [&name](const AccessKey& k) { return k.name == name; });
  });
  // Forgets the unsaved use, so the next save() does not write one for a revoked key.
  last_used_.erase(name);
  return Ok();
}

void PgKeyStore::touch(const std::string& name, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Only the latest use of each name is kept, however many requests come between saves.
  last_used_[name] = utc_time_text(now);
}

Result<void> PgKeyStore::save() {
  std::vector<std::pair<std::string, std::string>> uses;
  {
    std::lock_guard lock(mutex_);
    if (last_used_.empty()) return Ok();
    // The uses are taken out under the lock and written without it, so touch() does not wait for
    // the database.
    uses.assign(last_used_.begin(), last_used_.end());
    last_used_.clear();
  }
  auto put = store_.run<bool>([&uses](PgConnection& conn) -> Result<bool> {
    if (auto written = put_last_used(conn, uses); !written) return Fail(written.error());
    return true;
  });
  if (!put) {
    // Kept for the next save.
    std::lock_guard lock(mutex_);
    // emplace leaves an existing entry alone: if a key was used at 10:00 and again at 10:05 while
    // the save was failing, 10:05 stays.
    for (auto& [name, at] : uses) last_used_.emplace(name, at);
    return Fail(put.error());
  }
  return Ok();
}

}  // namespace qz::gateway
