// Access keys for the chat surfaces, kept in configs/access_keys.json.
//
// A key is "qzk_" and 32 random bytes in base64url. Only a keyed hash
// (HMAC-SHA256 under a per-install secret, configs/access_key_secret, 0600)
// and the first 8 characters are stored, so the file never lets anyone
// rebuild or test a key without the secret; the full key is shown once.
// Presented keys are checked against every stored hash in constant time.
//
// The command line changes the file while a gateway runs; the running
// gateway notices through reload_if_changed(), which it polls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "common/result.h"

namespace qz::gateway {

struct AccessKey {
  std::string name;
  std::string prefix;      // the first 8 characters of the key, to recognise it
  std::string hash;        // hex HMAC-SHA256 of the whole key
  std::string created_at;  // ISO 8601 UTC
  std::optional<std::string> last_used_at;
  bool enabled = true;
  std::optional<std::string> expires_at;       // ISO 8601 UTC
  std::vector<std::string> allowed_providers;  // empty: all
  std::vector<std::string> allowed_models;     // bare or provider/model; empty: all
  std::optional<std::int64_t> rpm, tpd, max_streams;
};

// What a client may see of a key: everything but the hash.
Json access_key_json(const AccessKey& key);

// "" or what is wrong with a key name (1-64 of A-Z a-z 0-9 . _ -).
std::string key_name_problem(std::string_view name);

// Seconds since the epoch of "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SSZ";
// nullopt when it is neither.
std::optional<std::int64_t> parse_utc_time(std::string_view text);
std::string utc_time_text(std::int64_t epoch_seconds);
// epoch_seconds in UTC, through strftime's format.
std::string utc_format(std::int64_t epoch_seconds, const char* format);

// The fields a POST may set, applied on top of key; "" or what is wrong.
std::string apply_key_fields(const Json& body, AccessKey& key);

// Whether key lets a chat go to provider/model.
bool key_allows(const AccessKey& key, const std::string& provider, const std::string& model);

class AccessKeyStore {
 public:
  explicit AccessKeyStore(std::filesystem::path configs_dir);

  // Loads the secret (made on first use) and the keys.
  Result<void> load();
  // Re-reads the file when it changed on disk (another process wrote it).
  // Returns true when it did.
  bool reload_if_changed();

  std::vector<AccessKey> list() const;
  std::optional<AccessKey> get(const std::string& name) const;
  std::size_t size() const;

  struct Created {
    AccessKey key;
    std::string secret;  // the full key: shown once, never stored
  };
  // invalid fields, a conflict for a taken name, or the file's failure.
  Result<Created> create(const Json& fields);
  // The key as changed; not_found when there is no such key.
  Result<AccessKey> update(const std::string& name, const Json& fields);
  Result<void> revoke(const std::string& name);

  // The key a presented secret belongs to, checked in constant time against
  // all of them; nullopt for no match (whatever the reason).
  std::optional<AccessKey> find(std::string_view presented) const;
  // Remembers the last use (in memory; saved with the next change or save(),
  // which writes only when there is one).
  void touch(const std::string& name, std::int64_t now);
  Result<void> save();

  // Exposed for tests.
  std::string hash_of(std::string_view key) const;

 private:
  class FileLock;
  Result<std::vector<AccessKey>> read_file() const;
  bool refresh_locked();  // takes in what another process wrote
  Result<void> write_locked();
  void remember_file_state_locked();

  std::filesystem::path file_, secret_file_, lock_file_;
  mutable std::mutex mutex_;
  std::string secret_;
  std::vector<AccessKey> keys_;
  bool touched_ = false;  // a last use not yet saved
  struct FileState {
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    bool operator==(const FileState&) const = default;
  } state_;
};

// A new key: "qzk_" and 32 random bytes, base64url without padding.
std::string generate_access_key();

// The key a request presents: "Authorization: Bearer <key>" or x-api-key;
// "" when none.
std::string presented_key(std::string_view authorization, std::string_view x_api_key);

}  // namespace qz::gateway
