/*
 * Opens the stores behind a gateway and hands them out as plain interface pointers, so callers
 * need not know which backend they have. Both paths load the local settings file first; then
 * either a shared store is opened, or the provider, rule, history, key and usage files are. The
 * interface pointers are set only once the backend has opened, and they borrow from the owning
 * members, so they are valid only as long as the state. A failed step returns its error and the
 * half-built state is destroyed with it.
 */
#include "app/gateway_state.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include "providers/provider.h"
#include "state/files/access_keys.h"
#include "state/files/api_settings_store.h"
#include "state/files/key_limits.h"
#include "state/files/provider_store.h"
#include "state/files/routing_rules_store.h"
#include "state/postgresql/shared_state.h"
#include "state/postgresql/store_url.h"
#include "state/sqlite/history_store.h"

namespace qz::gateway {
namespace {

// The buffer starts zeroed and its last byte is held back from gethostname, so the name ends in a
// null even when it is cut short.
std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "gateway";
  return name;
}

}  // namespace

// Defined here, not in the header, because the header only forward-declares the store types and
// unique_ptr needs them complete to delete them.
GatewayState::GatewayState() = default;
GatewayState::~GatewayState() {
  // Dropped by hand so that both go while the other members still exist; in the implicit order
  // logs_ would be destroyed before them.
  shared_.reset();
  file_history_.reset();
}

std::string GatewayState::store_problem() const {
  if (!shared_ || !shared_->store().degraded()) return "";
  return shared_->store().degraded_reason();
}

// With a shared store file_keys_ is null, and the answer is false.
bool GatewayState::reload_keys_if_changed() { return file_keys_ && file_keys_->reload_if_changed(); }

void GatewayState::save_keys() {
  // Reload first: saving must not bring back a key the command line revoked.
  reload_keys_if_changed();
  // Results are collected before they are looked at, so a failed usage save does not keep the keys
  // from being saved.
  std::vector<Result<void>> saved;
  if (file_usage_) saved.push_back(file_usage_->save());
  saved.push_back(keys->save());
  for (const auto& s : saved) {
    if (!s && logs_.service) logs_.service->warn("could not save access key state: {}", s.error().message);
  }
}

Result<std::unique_ptr<GatewayState>> open_gateway_state(const GatewayOptions& options,
                                                         const GatewayLoggers& logs,
                                                         const std::atomic<bool>& stopping) {
  const auto& dir = options.data_dir;
  auto state = std::make_unique<GatewayState>();
  state->logs_ = logs;
  state->local_settings_ = std::make_unique<ApiSettingsStore>(dir / "configs" / "api_settings.json");
  if (auto loaded = state->local_settings_->load(); !loaded) return Fail(loaded.error());

  if (options.store) {
    if (!options.store_key_file) {
      return Fail(ErrorKind::invalid,
                  "--store needs --store-key-file FILE: the key that seals the store's secrets "
                  "(make one with: qz_arvex_gateway store new-key FILE)");
    }
    SharedState::Options o;
    o.store.url = *options.store;
    o.store.key_file = *options.store_key_file;
    // Holds `stopping` by reference, so the flag must outlive whatever keeps this callback.
    o.store.keep_waiting = [&stopping] { return !stopping.load(); };
    const std::string where = redacted_store_url(*options.store);
    // The process id tells apart two gateways on one host, as in "alpha:4242" and "alpha:4243".
    o.instance = host_name() + ":" + std::to_string(::getpid());
    o.provider_types = provider_types();
    // The service logger outlives the state: copy the pointer, not the struct.
    auto service = logs.service;
    o.info = [service](const std::string& m) { service->info("{}", m); };
    o.warn = [service](const std::string& m) { service->warn("{}", m); };
    o.store.waiting = [service, where](const std::string& reason) {
      service->warn("waiting for the shared store {} ({}); retrying", where, reason);
    };
    // local_settings_ is passed by reference; it lives on the heap, so its address holds when the
    // state's pointer is returned to the caller.
    auto shared = SharedState::open(std::move(o), *state->local_settings_);
    if (!shared) return Fail(shared.error());
    state->shared_ = std::move(*shared);
    state->store_name = where;
    auto& s = *state->shared_;
    state->settings = &s.settings();
    state->providers = &s.providers();
    state->rules = &s.rules();
    state->keys = &s.keys();
    state->usage = &s.usage();
    state->history = &s.history();
    return state;
  }

  state->file_providers_ =
      std::make_unique<ProviderStore>(dir / "configs" / "providers.json", provider_types());
  state->file_rules_ = std::make_unique<RoutingRulesStore>(dir / "configs" / "routing.json");
  if (auto loaded = state->file_providers_->load(); !loaded) return Fail(loaded.error());
  if (auto loaded = state->file_rules_->load(); !loaded) return Fail(loaded.error());
  // Needs the settings loaded above, since the retention comes from them.
  auto opened = HistoryStore::open({dir / "history.db", state->local_settings_->get().history_retention});
  if (!opened) return Fail(opened.error());
  state->file_history_ = std::move(*opened);
  state->file_keys_ = std::make_unique<AccessKeyStore>(dir / "configs");
  state->file_usage_ = std::make_unique<KeyLimiter>(dir / "access_key_usage.json");
  if (auto loaded = state->file_keys_->load(); !loaded) return Fail(loaded.error());
  // The keys must be loaded before the usage file, because the lookup below asks them which id a
  // name has now; a name without a key gives nullopt.
  auto* keys = state->file_keys_.get();
  // A usage file kept by name goes to the key that has the name now.
  if (auto loaded = state->file_usage_->load([keys](const std::string& name) -> std::optional<std::string> {
        if (auto key = keys->get(name)) return key->id;
        return std::nullopt;
      });
      !loaded) {
    return Fail(loaded.error());
  }
  state->settings = state->local_settings_.get();
  state->providers = state->file_providers_.get();
  state->rules = state->file_rules_.get();
  state->keys = state->file_keys_.get();
  state->usage = state->file_usage_.get();
  state->history = state->file_history_.get();
  return state;
}

}  // namespace qz::gateway
