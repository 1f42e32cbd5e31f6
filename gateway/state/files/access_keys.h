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

#include "state/key_store.h"

namespace qz::gateway {

// The hex HMAC-SHA256 of a key under the hashing secret.
std::string access_key_hash(std::string_view secret, std::string_view key);
// The key among `keys` that `presented` is, compared in constant time with
// every one of them.
std::optional<AccessKey> match_access_key(const std::vector<AccessKey>& keys, std::string_view secret,
                                          std::string_view presented);
// A new key from a POST /access-keys body (fields checked, secret made,
// hashed under `secret`, created now); not yet stored anywhere.
Result<KeyStore::Created> new_access_key(const Json& fields, std::string_view secret);
// The conflict a taken key name answers.
Failure<Error> key_name_taken(const std::string& name);
// A new key's settings from a request's fields ("name" and the limits),
// checked; what create() would refuse, it refuses with the same words.
Result<AccessKey> new_key_from(const Json& fields);

class AccessKeyStore final : public KeyStore {
 public:
  explicit AccessKeyStore(std::filesystem::path configs_dir);

  // Loads the secret (made on first use) and the keys.
  Result<void> load();
  // The keys as saved, read without the secret and without making
  // anything: none when there is no file.
  Result<std::vector<AccessKey>> read_saved_keys() const;
  // Re-reads the file when it changed on disk (another process wrote it).
  // Returns true when it did.
  bool reload_if_changed() override;

  std::vector<AccessKey> list() const override;
  std::optional<AccessKey> get(const std::string& name) const override;
  std::optional<AccessKey> get_by_id(const std::string& id) const override;
  std::size_t size() const override;

  // invalid fields, a conflict for a taken name, or the file's failure.
  Result<Created> create(const Json& fields) override;
  // The key as changed; not_found when there is no such key.
  Result<AccessKey> update(const std::string& name, const Json& fields) override;
  Result<void> revoke(const std::string& name) override;

  // The key a presented secret belongs to, checked in constant time against
  // all of them; nullopt for no match (whatever the reason).
  std::optional<AccessKey> find(std::string_view presented) const override;
  // Remembers the last use (in memory; saved with the next change or save(),
  // which writes only when there is one).
  void touch(const std::string& name, std::int64_t now) override;
  Result<void> save() override;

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

}  // namespace qz::gateway
