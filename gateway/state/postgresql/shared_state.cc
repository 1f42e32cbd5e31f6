/*
 * Builds a gateway's shared state on one SharedStore and keeps its snapshots current. Opening
 * loads every snapshot once, then creates the usage and history parts, and only then starts
 * listening for changes. The first load, a notice about one part and the full catch-up after a
 * reconnection all go through reload, which runs on a connection lent by the store's pool.
 */
#include "state/postgresql/shared_state.h"

namespace qz::gateway {

Result<std::unique_ptr<SharedState>> SharedState::open(Options options, ApiSettingsStore& local_settings) {
  std::unique_ptr<SharedState> state(new SharedState());
  // options.store is copied here, so options can still be moved into the state afterwards.
  auto store = SharedStore::open(options.store);
  if (!store) return Fail(store.error());
  state->options_ = std::move(options);
  state->store_ = std::move(*store);
  SharedStore& s = *state->store_;
  state->settings_ = std::make_unique<PgSettingsStore>(s, local_settings);
  state->providers_ = std::make_unique<PgProviderCatalog>(s, state->options_.provider_types);
  state->rules_ = std::make_unique<PgRuleCatalog>(s);
  state->keys_ = std::make_unique<PgKeyStore>(s);
  // The first load takes in all parts. history_ does not exist yet, and reload skips it for that
  // reason.
  auto loaded = s.try_run<bool>([&state](PgConnection& conn) -> Result<bool> {
    if (auto r = state->reload(conn, ""); !r) return Fail(r.error());
    return true;
  });
  if (!loaded)
    return Fail(loaded.error().kind, "the shared store " + s.redacted_url() + ": " + loaded.error().message);

  const auto& o = state->options_;
  state->usage_ = std::make_unique<PgKeyUsage>(
      s, PgKeyUsage::Options{o.instance, std::chrono::milliseconds(500), o.warn});
  PgHistoryWriter::Options history;
  history.url = o.store.url;
  history.instance = o.instance;
  // Retention comes from the shared settings, so the history can be set up only after the first
  // load.
  history.retention = state->settings_->get().history_retention;
  history.queue_capacity = o.history_queue;
  state->history_ = std::make_unique<PgHistoryLog>(s, std::move(history));

  // The callbacks keep a raw pointer because ownership goes to the caller; moving the unique_ptr
  // does not move the object it points to.
  auto* self = state.get();
  // Registered before listen(), so that a connection lost right after listening starts is already
  // reported.
  s.on_state([self](bool away, const std::string& reason) {
    if (away && self->options_.warn) self->options_.warn("the shared store went away: " + reason);
    if (!away && self->options_.info) self->options_.info("the shared store is back; its state is reloaded");
  });
  // Comes last, because the callbacks run on the listener's thread and use the members set above.
  s.listen(
      [self](const std::string& what) {
        auto r = self->store_->try_run<bool>([self, &what](PgConnection& conn) -> Result<bool> {
          if (auto done = self->reload(conn, what); !done) return Fail(done.error());
          return true;
        });
        if (!r && self->options_.warn)
          self->options_.warn("could not reload " + what + ": " + r.error().message);
      },
      [self] {
        // Notices sent while away are lost: take in everything.
        // Each store thread may still hold a connection from before the
        // database went away; a failed statement drops it, so try again.
        Result<bool> r = Fail(ErrorKind::unavailable, "not tried");
        for (int attempt = 0; attempt < 8 && !r; ++attempt) {
          // try_run is needed here: run() refuses while the store is marked away, and that mark is
          // lifted only after this reload succeeds.
          r = self->store_->try_run<bool>([self](PgConnection& conn) -> Result<bool> {
            if (auto done = self->reload(conn, ""); !done) return Fail(done.error());
            return true;
          });
        }
        if (r) {
          // Only a complete reload marks the store as back, so shared changes stay refused while
          // the snapshots may be stale.
          self->store_->mark_back();
        } else if (self->options_.warn) {
          self->options_.warn("could not reload the shared state: " + r.error().message);
        }
      });
  return state;
}

SharedState::~SharedState() {
  // The history's writer and the limits first: they use the store.
  history_.reset();
  usage_.reset();
  // Destroys the listener and the pool while the snapshots that reload writes to still exist;
  // those members go only after this body ends.
  store_.reset();
}

// An empty `what` means every part. The first failure ends the call: parts already reloaded keep
// their new state, and the later ones and the history are left as they were.
Result<void> SharedState::reload(PgConnection& conn, const std::string& what) {
  const bool all = what.empty();
  if (all || what == "settings") {
    if (auto r = settings_->reload(conn); !r) return r;
    if (history_) history_->set_retention(settings_->get().history_retention);
  }
  if (all || what == "providers") {
    if (auto r = providers_->reload(conn); !r) return r;
  }
  if (all || what == "rules") {
    if (auto r = rules_->reload(conn); !r) return r;
  }
  if (all || what == "keys") {
    if (auto r = keys_->reload(conn); !r) return r;
  }
  if (history_) history_->refresh(conn);
  return Ok();
}

}  // namespace qz::gateway
