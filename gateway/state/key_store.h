// The access keys: only their hashes are kept. A presented key is matched
// in constant time; the full key exists once, in the answer that made it.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // Also reaches the management calls from other machines; a key without
  // it only spends providers.
  bool admin = false;
  // Which key this is, whatever its name: derived from the hash, so a new
  // key under a revoked key's name is another key. Never stored.
  std::string id;
};

// What a client may see of a key: everything but the hash and its id.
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

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  virtual std::vector<AccessKey> list() const = 0;
  virtual std::optional<AccessKey> get(const std::string& name) const = 0;
  // The key with this identity (AccessKey::id), while it exists.
  virtual std::optional<AccessKey> get_by_id(const std::string& id) const = 0;
  virtual std::size_t size() const = 0;

  struct Created {
    AccessKey key;
    std::string secret;  // the full key: shown once, never stored
  };
  // invalid fields, a conflict for a taken name, or the store's failure.
  virtual Result<Created> create(const Json& fields) = 0;
  // The key as changed; not_found when there is no such key.
  virtual Result<AccessKey> update(const std::string& name, const Json& fields) = 0;
  virtual Result<void> revoke(const std::string& name) = 0;

  // The key a presented secret belongs to; nullopt for no match (whatever
  // the reason).
  virtual std::optional<AccessKey> find(std::string_view presented) const = 0;
  // Remembers a last use, saved with the next change or save().
  virtual void touch(const std::string& name, std::int64_t now) = 0;

  // Takes in changes made elsewhere (another process, another gateway);
  // true when there were some.
  virtual bool reload_if_changed() = 0;
  // Writes what is remembered but not yet kept.
  virtual Result<void> save() = 0;
};

// A new key: "qzk_" and 32 random bytes, base64url without padding.
std::string generate_access_key();

// The identity of the key with this stored hash.
std::string key_id_of_hash(std::string_view hash);

// The key a request presents: "Authorization: Bearer <key>" or x-api-key;
// "" when none.
std::string presented_key(std::string_view authorization, std::string_view x_api_key);

}  // namespace qz::gateway
