/*
 * Opens a gateway's store and tracks whether the database can be reached. Opening reads the key
 * file, then connects and prepares the database in a retry loop, and creates the thread pool only
 * once that has succeeded. Afterwards mark_away and mark_back switch the shared degraded state,
 * which run() consults before queuing work. The listener reports a lost connection by itself,
 * while the return is declared by whoever has reloaded the state.
 */
#include "state/postgresql/shared_store.h"

#include <thread>

#include "state/postgresql/schema.h"
#include "state/postgresql/shared_catalog.h"
#include "state/postgresql/store_url.h"

namespace qz::gateway {
namespace {

// The pause doubles up to the cap: 250, 500, 1000, 2000, 4000, then 5000 ms each time.
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{5000};

// Everything a gateway needs of the database before it serves: the schema
// at this build's version, the key proved, the hashing secret.
Result<std::string> prepare(PgConnection& conn, const StoreKey& key, const std::string& key_file) {
  if (auto migrated = migrate_schema(conn); !migrated) return Fail(migrated.error());
  if (auto checked = check_store_key(conn, key, key_file); !checked) return Fail(checked.error());
  return access_key_secret(conn, key);
}

}  // namespace

SharedStore::SharedStore(Options options, StoreKey key) : options_(std::move(options)), key_(key) {}

SharedStore::~SharedStore() {
  // The listener goes first, since its callbacks may still hand work to the pool.
  listener_.reset();
  pool_.reset();
}

Result<std::unique_ptr<SharedStore>> SharedStore::open(Options options) {
  // Read before any connection is tried, so a bad key file fails at once and is never retried.
  auto key = StoreKey::read_file(options.key_file);
  if (!key) return Fail(key.error());
  std::unique_ptr<SharedStore> store(new SharedStore(std::move(options), *key));
  const std::string where = store->redacted_url();
  auto retry = kFirstRetry;
  for (;;) {
    auto conn = PgConnection::connect(store->options_.url);
    if (conn) {
      auto secret = prepare(**conn, store->key_, store->options_.key_file.string());
      if (secret) {
        store->access_key_secret_ = std::move(*secret);
        break;
      }
      // A wrong key or a newer schema will not mend by waiting.
      if (secret.error().kind != ErrorKind::unavailable && (*conn)->healthy()) {
        return Fail(secret.error().kind, "the shared store " + where + ": " + secret.error().message);
      }
    }
    const std::string reason = conn ? "the connection was lost" : conn.error().message;
    // A true answer from keep_waiting means try again; without the function, or on false, the last
    // reason is returned.
    if (!store->options_.keep_waiting || !store->options_.keep_waiting()) {
      return Fail(ErrorKind::unavailable, "cannot reach the shared store " + where + ": " + reason);
    }
    if (store->options_.waiting) store->options_.waiting(reason);
    std::this_thread::sleep_for(retry);
    retry = std::min(kLongestRetry, retry * 2);
  }
  store->pool_ =
      std::make_unique<StorePool>(StorePool::Options{store->options_.url, store->options_.threads});
  return store;
}

std::string SharedStore::redacted_url() const { return redacted_store_url(options_.url); }

std::string SharedStore::degraded_reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

// Takes mutex_ through degraded_reason(), so it must not be called with that mutex held.
Error SharedStore::away_error() const {
  return Error{ErrorKind::unavailable, "The shared store (" + redacted_url() + ") cannot be reached (" +
                                           degraded_reason() +
                                           "); shared settings, providers, rules and keys cannot change "
                                           "until it is back. Chats go on from the last state."};
}

void SharedStore::mark_away(const std::string& reason) {
  std::function<void(bool, const std::string&)> callback;
  {
    std::lock_guard lock(mutex_);
    reason_ = reason.empty() ? "the database cannot be reached" : reason;
    // exchange returns the previous value, so only the change from reachable to away picks up the
    // callback. Further calls just update the reason.
    if (!degraded_.exchange(true)) callback = state_callback_;
  }
  // Called after the lock is released, so the callback may itself ask for degraded_reason()
  // without deadlock.
  if (callback) callback(true, reason);
}

void SharedStore::mark_back() {
  std::function<void(bool, const std::string&)> callback;
  {
    std::lock_guard lock(mutex_);
    reason_.clear();
    // When the store was not away, as after a first connection, this finds false and nobody is
    // told.
    if (degraded_.exchange(false)) callback = state_callback_;
  }
  if (callback) callback(false, "");
}

// Only later changes are reported; the current state is not passed to a new callback.
void SharedStore::on_state(std::function<void(bool away, const std::string& reason)> callback) {
  std::lock_guard lock(mutex_);
  state_callback_ = std::move(callback);
}

void SharedStore::listen(std::function<void(const std::string& what)> changed,
                         std::function<void()> reload_all) {
  ChangeListener::Callbacks callbacks;
  callbacks.changed = std::move(changed);
  callbacks.reload_all = std::move(reload_all);
  // Loss is wired to mark_away here, but nothing in listen() calls mark_back: that is left to the
  // code behind reload_all, once it has caught up.
  callbacks.lost = [this](const std::string& reason) { mark_away(reason); };
  listener_ = std::make_unique<ChangeListener>(options_.url, std::move(callbacks));
}

}  // namespace qz::gateway
