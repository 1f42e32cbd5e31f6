/*
 * Keeps the provider list in memory in step with the database. reload, update and remove each
 * build a new vector and swap it in whole under the mutex, so a reader holding the old pointer is
 * not disturbed. reload starts from the defaults and lays the stored rows over them; update and
 * remove write to the store first and swap only once that succeeds. Listeners are called last,
 * through tell, after the mutex is released.
 */
#include "state/postgresql/pg_provider_catalog.h"

#include <algorithm>

#include "state/files/provider_store.h"
#include "state/postgresql/shared_catalog.h"

namespace qz::gateway {
namespace {

bool same(const ProviderSettings& a, const ProviderSettings& b) {
  return a.name == b.name && a.type == b.type && a.base_url == b.base_url && a.api_key == b.api_key &&
         a.enabled == b.enabled && a.built_in == b.built_in;
}

}  // namespace

PgProviderCatalog::PgProviderCatalog(SharedStore& store, std::vector<std::string> types)
    : store_(store),
      types_(std::move(types)),
      providers_(std::make_shared<const std::vector<ProviderSettings>>(default_providers())) {}

// A load that fails leaves the list in force and tells nobody.
Result<void> PgProviderCatalog::reload(PgConnection& conn) {
  auto rows = load_providers(conn, store_.key());
  if (!rows) return Fail(rows.error());
  std::vector<ProviderSettings> providers = default_providers();
  for (auto& row : *rows) {
    auto it = std::find_if(providers.begin(), providers.end(),
                           [&](const ProviderSettings& p) { return p.name == row.name; });
    if (it != providers.end()) {
      // Whether a provider is built in comes from this build's defaults, not from the row; remove
      // refuses by this flag.
      row.built_in = it->built_in;
      *it = std::move(row);
    } else if (std::find(types_.begin(), types_.end(), row.type) != types_.end()) {
      // A name outside the defaults is taken in only when this gateway knows its type. Other rows
      // are passed over without an error and stay in the database.
      providers.push_back(std::move(row));
    }
  }
  std::vector<ProviderSettings> changed;
  {
    std::lock_guard lock(mutex_);
    // Comparison and swap share one lock, so the list compared is the very one replaced.
    const auto before = providers_.load();
    for (const auto& p : providers) {
      auto old = std::find_if(before->begin(), before->end(),
                              [&](const ProviderSettings& b) { return b.name == p.name; });
      if (old == before->end() || !same(*old, p)) changed.push_back(p);
    }
    providers_.store(std::make_shared<const std::vector<ProviderSettings>>(std::move(providers)));
  }
  tell(changed);
  return Ok();
}

void PgProviderCatalog::tell(const std::vector<ProviderSettings>& changed) {
  std::vector<std::function<void(const ProviderSettings&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    // The copy lets the callbacks run without mutex_. It is not recursive, so a listener calling
    // on_change or update would otherwise deadlock.
    listeners = listeners_;
  }
  for (const auto& p : changed) {
    for (const auto& listener : listeners) listener(p);
  }
}

void PgProviderCatalog::on_change(std::function<void(const ProviderSettings&)> callback) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(callback));
}

Result<ProviderCatalog::Updated> PgProviderCatalog::update(const std::string& name, const Json& body) {
  Updated result;
  {
    std::lock_guard lock(mutex_);
    // A private copy: if validation or the store refuses the change, it is dropped and readers
    // never saw it.
    auto providers = *providers_.load();
    auto applied = apply_provider_update(providers, types_, name, body);
    if (!applied) return Fail(applied.error());
    // The index in the list becomes the stored position, which load_providers sorts by: the third
    // entry is written with 2.
    const auto at = std::find_if(providers.begin(), providers.end(),
                                 [&](const ProviderSettings& p) { return p.name == name; }) -
                    providers.begin();
    const ProviderSettings provider = applied->provider;
    auto put = store_.run<bool>([this, &provider, at](PgConnection& conn) -> Result<bool> {
      if (auto written = put_provider(conn, store_.key(), provider, at); !written)
        return Fail(written.error());
      return true;
    });
    if (!put) {
      // An unavailable error keeps its kind and message; other kinds are wrapped as internal.
      if (put.error().kind == ErrorKind::unavailable) return Fail(put.error());
      return Fail(ErrorKind::internal,
                  "Could not save provider settings in the shared store (" + put.error().message + ").");
    }
    result = std::move(*applied);
    providers_.store(std::make_shared<const std::vector<ProviderSettings>>(std::move(providers)));
  }
  tell({result.provider});
  return result;
}

Result<ProviderSettings> PgProviderCatalog::remove(const std::string& name) {
  ProviderSettings removed;
  {
    std::lock_guard lock(mutex_);
    auto providers = *providers_.load();
    auto it = std::find_if(providers.begin(), providers.end(),
                           [&](const ProviderSettings& p) { return p.name == name; });
    if (it == providers.end()) {
      return Fail(ErrorKind::not_found, "Unknown provider \"" + name + "\"; GET /providers lists them.");
    }
    if (it->built_in) {
      return Fail(ErrorKind::conflict,
                  "Provider \"" + name + "\" is built in and cannot be deleted; disable it instead.");
    }
    // A row that is already gone is no failure: delete_provider then yields false, and the entry
    // still leaves this list.
    auto gone = store_.run<bool>([&name](PgConnection& conn) { return delete_provider(conn, name); });
    if (!gone) {
      if (gone.error().kind == ErrorKind::unavailable) return Fail(gone.error());
      return Fail(ErrorKind::internal,
                  "Could not delete the provider in the shared store (" + gone.error().message + ").");
    }
    // Copied before the erase, which invalidates the iterator.
    removed = *it;
    providers.erase(it);
    providers_.store(std::make_shared<const std::vector<ProviderSettings>>(std::move(providers)));
  }
  tell({removed});
  return removed;
}

}  // namespace qz::gateway
