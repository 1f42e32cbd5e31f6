/*
 * Issues access keys, keeps them in a JSON file as keyed hashes and checks presented ones against
 * them. The HMAC secret lives in a separate file, and load must succeed before keys are created or
 * looked up, since it reads that secret. AccessKeyStore holds the list in memory behind one mutex.
 * A change takes the mutex, then the file lock, picks up what another process wrote, edits the
 * list and writes it back, undoing the edit if the write fails. Uses are noted in memory by touch
 * and reach the disk with the next write.
 */
#include "state/files/access_keys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "base/atomic_file.h"
#include "base/json/json_fields.h"

namespace qz::gateway {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSecretBytes = 32;
// Eight characters are the fixed "qzk_" and the first four random ones, enough to tell keys apart
// in a list.
constexpr std::size_t kPrefixLength = 8;

// Base64 with the URL alphabet and no padding. At most 4 bits carry over from one byte to the
// next, so older bits may fall off the top of buffer without being read again.
std::string base64url(const unsigned char* data, std::size_t size) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buffer >> bits) & 0x3f];
    }
  }
  // Left-over bits are filled with zeros on the right. For 32 bytes, 42 characters use 252 of the
  // 256 bits, and the last 4 bits make the 43rd character.
  if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 0x3f];
  return out;
}

// Hashes are compared as text, so the letter case must stay the same as in the stored ones.
std::string hex(const unsigned char* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xf];
  }
  return out;
}

// Nullopt means a bad value, while null gives an empty list, which key_allows takes as no
// restriction. Entries have 1 to 200 bytes, and a list of 100 is accepted where 101 is not.
std::optional<std::vector<std::string>> string_list(const Json& value) {
  if (value.is_null()) return std::vector<std::string>{};
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string() || item.get<std::string>().empty() || item.get<std::string>().size() > 200)
      return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  if (out.size() > 100) return std::nullopt;
  return out;
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Adds the hash, which access_key_json leaves out, for the key file alone. The id is not stored,
// since read_file derives it again from the hash.
Json stored_json(const AccessKey& key) {
  Json out = access_key_json(key);
  out["hash"] = key.hash;
  return out;
}

std::string now_text() { return utc_time_text(static_cast<std::int64_t>(std::time(nullptr))); }

}  // namespace

std::string generate_access_key() {
  unsigned char bytes[kKeyBytes];
  // RAND_bytes fills the buffer only when it returns 1. The empty result reports the failure, and
  // a caller must test for it before hashing or handing out the key.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  return "qzk_" + base64url(bytes, sizeof bytes);
}

std::string presented_key(std::string_view authorization, std::string_view x_api_key) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  authorization = trim(authorization);
  // "bearer " has 7 characters, so a longer value has something after it, and because the end was
  // trimmed that rest is not blank. A bare "Bearer" or another scheme falls through to x_api_key.
  if (authorization.size() > 7) {
    std::string scheme(authorization.substr(0, 7));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "bearer ") return std::string(trim(authorization.substr(7)));
  }
  return std::string(trim(x_api_key));
}

// Returns the problem as text, or an empty string for a good name. It is applied to new keys;
// read_file takes stored names as they are.
std::string key_name_problem(std::string_view name) {
  if (name.empty() || name.size() > 64) return "a key name must have 1 to 64 characters";
  // History rows and api.log lines say "local" for requests without a key.
  if (name == "local") return "\"local\" names requests without a key; choose another name";
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') {
      return "a key name may hold only letters, digits, '.', '_' and '-'";
    }
  }
  return "";
}

std::optional<std::int64_t> parse_utc_time(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  // A date alone means the start of that day: "2026-12-31" becomes "2026-12-31T00:00:00Z".
  if (s.size() == 10) s += "T00:00:00Z";
  // The size is tested first so that the fixed positions exist. Fractions of a second and offsets
  // such as +01:00 are refused by length.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s[19] != 'Z') {
    return std::nullopt;
  }
  std::istringstream in(s.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  // Saved first because timegm normalises tm in place: 31 February 2025 turns into 3 March, and
  // the changed month shows that the date does not exist.
  const int month = tm.tm_mon, day = tm.tm_mday;
  const auto t = timegm(&tm);
  if (tm.tm_mon != month || tm.tm_mday != day) return std::nullopt;  // 2025-02-31
  return static_cast<std::int64_t>(t);
}

// The format must expand to fewer than 64 characters, the room in buffer including its end.
std::string utc_format(std::int64_t epoch_seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &tm);
  return buffer;
}

// Gives the 20-character form that parse_utc_time reads. Its fixed width lets refresh_locked
// compare two times as plain text.
std::string utc_time_text(std::int64_t epoch_seconds) {
  return utc_format(epoch_seconds, "%Y-%m-%dT%H:%M:%SZ");
}

Json access_key_json(const AccessKey& key) {
  return Json{{"name", key.name},
              {"prefix", key.prefix},
              {"created_at", key.created_at},
              {"last_used_at", optional_json(key.last_used_at)},
              {"enabled", key.enabled},
              {"expires_at", optional_json(key.expires_at)},
              {"allowed_providers", key.allowed_providers},
              {"allowed_models", key.allowed_models},
              {"rpm", optional_json(key.rpm)},
              {"tpd", optional_json(key.tpd)},
              {"max_streams", optional_json(key.max_streams)},
              {"admin", key.admin}};
}

std::string key_id_of_hash(std::string_view hash) {
  // A one-way digest of the hash: it names the key in the usage file and
  // the limiter without repeating the hash there.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const std::string input = "qz-arvex-key-id:" + std::string(hash);
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Half of the 32-byte digest, as 32 hex digits. Changing this length or the text in front of the
  // hash would give stored keys new ids on the next load.
  return hex(digest, 16);
}

// Returns an empty string on success. Fields are applied as they are met, so an error can leave
// key partly changed; callers pass a new key or a copy and drop it on failure. It serves both
// request bodies and entries of the key file.
std::string apply_key_fields(const Json& body, AccessKey& key) {
  if (!body.is_object()) return "the body must be a JSON object";
  for (const auto& [field, value] : body.items()) {
    if (field == "name") {
      continue;  // the caller handles names
    } else if (field == "enabled") {
      if (!value.is_boolean()) return "Field \"enabled\" must be true or false.";
      key.enabled = value.get<bool>();
    } else if (field == "expires_at") {
      if (value.is_null()) {
        key.expires_at.reset();
      } else if (!value.is_string() || !parse_utc_time(value.get<std::string>())) {
        return "Field \"expires_at\" must be null or an ISO 8601 UTC time such as \"2026-12-31T00:00:00Z\".";
      } else {
        // Stored in the full form even when a bare date was sent. The branch above has already
        // shown that the text parses.
        key.expires_at = utc_time_text(*parse_utc_time(value.get<std::string>()));
      }
    } else if (field == "allowed_providers" || field == "allowed_models") {
      auto list = string_list(value);
      if (!list) return "Field \"" + field + "\" must be a list of names (empty for all).";
      (field == "allowed_providers" ? key.allowed_providers : key.allowed_models) = *list;
    } else if (field == "rpm" || field == "tpd" || field == "max_streams") {
      auto& slot = field == "rpm" ? key.rpm : field == "tpd" ? key.tpd : key.max_streams;
      // Null lifts the limit; zero is refused and does not mean unlimited. The integer test comes
      // before get, which would throw on a string, and it also turns away 1.0.
      if (value.is_null()) {
        slot.reset();
      } else if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
                 value.get<std::int64_t>() > 1'000'000'000'000) {
        return "Field \"" + field + "\" must be null (no limit) or a whole number from 1.";
      } else {
        slot = value.get<std::int64_t>();
      }
    } else if (field == "admin") {
      if (!value.is_boolean()) return "Field \"admin\" must be true or false.";
      key.admin = value.get<bool>();
    } else if (field == "prefix" || field == "created_at" || field == "last_used_at") {
      // Accepted and ignored, so an object written by access_key_json can be sent back with a few
      // fields edited.
      continue;  // shown, not set
    } else {
      // A misspelt field is reported instead of being dropped. "hash" counts as unknown too, so no
      // body can set it.
      return "Unknown field \"" + field + "\".";
    }
  }
  return "";
}

// Both lists must agree, and an empty one restricts nothing. An entry "m" allows that model from
// any permitted provider, while "p/m" allows it from p alone. Whether the key is enabled or
// expired is not looked at here.
bool key_allows(const AccessKey& key, const std::string& provider, const std::string& model) {
  if (!key.allowed_providers.empty() && std::find(key.allowed_providers.begin(), key.allowed_providers.end(),
                                                  provider) == key.allowed_providers.end()) {
    return false;
  }
  if (key.allowed_models.empty()) return true;
  for (const auto& allowed : key.allowed_models) {
    if (allowed == model || allowed == provider + "/" + model) return true;
  }
  return false;
}

AccessKeyStore::AccessKeyStore(std::filesystem::path configs_dir)
    : file_(configs_dir / "access_keys.json"),
      secret_file_(configs_dir / "access_key_secret"),
      lock_file_(configs_dir / "access_keys.lock") {}

// Serialises changes to the key file between processes (the command line
// and a running gateway), so that neither writes over the other's change.
class AccessKeyStore::FileLock {
 public:
  // The lock is on a file of its own, so replacing the key file cannot drop it. O_CLOEXEC keeps a
  // started program from inheriting the descriptor and holding the lock on.
  explicit FileLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // Waits until another holder lets go; closing the descriptor in the destructor releases the
    // lock.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

Result<void> AccessKeyStore::load() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!std::filesystem::exists(secret_file_, ec)) {
    // Made once per install; the lock keeps two first starts (a gateway and
    // the command line) from each making one.
    FileLock file_lock(lock_file_);
    // Asked again under the lock, because another process may have written the secret while this
    // one waited.
    if (!std::filesystem::exists(secret_file_, ec)) {
      unsigned char bytes[kSecretBytes];
      if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return Fail(ErrorKind::internal, "no randomness for the access key secret");
      }
      if (auto written = write_file_atomically(secret_file_, hex(bytes, sizeof bytes) + "\n", 0600);
          !written) {
        return Fail(written.error());
      }
    }
  }
  // Read back from the file even when it was just made, so that a first start and later ones use
  // the same text.
  std::ifstream in(secret_file_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // 32 bytes make 64 hex digits; anything shorter has lost part of its content. The digits
  // themselves serve as the HMAC secret and are not decoded.
  if (text.size() < 2 * kSecretBytes) {
    return Fail(ErrorKind::invalid,
                secret_file_.string() +
                    " is damaged; without it no stored key can be checked. Remove it and " + file_.string() +
                    " and make new keys.");
  }
  secret_ = std::move(text);
  auto keys = read_file();
  if (!keys) return Fail(keys.error());
  keys_ = std::move(*keys);
  remember_file_state_locked();
  return Ok();
}

Result<std::vector<AccessKey>> AccessKeyStore::read_saved_keys() const { return read_file(); }

Result<std::vector<AccessKey>> AccessKeyStore::read_file() const {
  std::vector<AccessKey> out;
  std::error_code ec;
  // No file yet means no keys, not an error.
  if (!std::filesystem::exists(file_, ec)) return out;
  auto root = read_json_config(file_, "{\"keys\": [...]}");
  if (!root) return Fail(root.error());
  const Json& list = root->contains("keys") ? root->at("keys") : Json::array();
  if (!list.is_array()) return Fail(ErrorKind::invalid, file_.string() + ": \"keys\" must be a list");
  for (const auto& item : list) {
    AccessKey key;
    if (!item.is_object() || !item.value("name", Json()).is_string() ||
        !item.value("hash", Json()).is_string()) {
      // One bad entry fails the whole read. If it were skipped, the next write_locked would remove
      // it from the file, since that writes only what is in memory.
      return Fail(ErrorKind::invalid, file_.string() + ": every key needs a name and a hash");
    }
    key.name = item.at("name").get<std::string>();
    key.hash = item.at("hash").get<std::string>();
    key.id = key_id_of_hash(key.hash);
    key.prefix = item.value("prefix", "");
    key.created_at = item.value("created_at", "");
    if (item.value("last_used_at", Json()).is_string())
      key.last_used_at = item.at("last_used_at").get<std::string>();
    // The members handled above are taken out of a copy, since apply_key_fields would refuse
    // "hash" as unknown; whatever remains gets the same checks as a request.
    Json fields = item;
    for (const char* shown : {"name", "hash", "prefix", "created_at", "last_used_at"}) fields.erase(shown);
    if (auto problem = apply_key_fields(fields, key); !problem.empty()) {
      return Fail(ErrorKind::invalid, file_.string() + ": key \"" + key.name + "\": " + problem);
    }
    out.push_back(std::move(key));
  }
  return out;
}

void AccessKeyStore::remember_file_state_locked() {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    state_ = {};
    return;
  }
  // The inode tells a replaced file from the old one even when time and size agree. Time is in
  // nanoseconds: 5 s and 7 ns give 5'000'000'007.
  state_ = {static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::uint64_t>(st.st_size)};
}

bool AccessKeyStore::reload_if_changed() {
  std::lock_guard lock(mutex_);
  return refresh_locked();
}

bool AccessKeyStore::refresh_locked() {
  const auto before = state_;
  // Taken before the file is read, so a change landing between the two still looks new on the next
  // call.
  remember_file_state_locked();
  if (state_ == before) return false;
  auto keys = read_file();
  if (!keys) return false;  // half-written by hand: keep what we have
  // Last uses seen here since the last save are newer than the file's.
  for (auto& key : *keys) {
    for (const auto& old : keys_) {
      // Name and hash must both match: a key revoked and made again under the same name has
      // another hash and does not inherit the old last use.
      if (old.name == key.name && old.hash == key.hash && old.last_used_at &&
          (!key.last_used_at || *old.last_used_at > *key.last_used_at)) {
        key.last_used_at = old.last_used_at;
      }
    }
  }
  keys_ = std::move(*keys);
  return true;
}

std::vector<AccessKey> AccessKeyStore::list() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::optional<AccessKey> AccessKeyStore::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& key : keys_) {
    if (key.name == name) return key;
  }
  return std::nullopt;
}

std::optional<AccessKey> AccessKeyStore::get_by_id(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& key : keys_) {
    if (key.id == id) return key;
  }
  return std::nullopt;
}

std::size_t AccessKeyStore::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

std::string access_key_hash(std::string_view secret, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC-SHA256, giving 64 hex digits. The same key hashes differently under another secret, so
  // replacing the secret file makes the stored hashes useless.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest, &length);
  return hex(digest, length);
}

// Tells which key was presented, not whether it may be used: a disabled or expired key is returned
// as well, with the fields a caller needs to decide.
std::optional<AccessKey> match_access_key(const std::vector<AccessKey>& keys, std::string_view secret,
                                          std::string_view presented) {
  if (keys.empty()) return std::nullopt;  // nothing to compare: no hash to make
  // Bounded work whatever is sent; a key is never this long.
  const auto hash = access_key_hash(secret, presented.substr(0, 256));
  std::optional<AccessKey> match;
  // Every stored hash is compared, each in constant time, so the time taken
  // says nothing about which key (or how much of one) matched.
  for (const auto& key : keys) {
    // Sizes are compared first because CRYPTO_memcmp reads the full length from both sides, and a
    // hash edited by hand may be shorter.
    const bool same =
        key.hash.size() == hash.size() && CRYPTO_memcmp(key.hash.data(), hash.data(), hash.size()) == 0;
    if (same) match = key;
  }
  return match;
}

// Makes the key without storing it. The secret parameter is the store's HMAC secret, while
// created.secret is the new key in plain text, which the stored record does not contain.
Result<KeyStore::Created> new_access_key(const Json& fields, std::string_view secret) {
  auto key = new_key_from(fields);
  if (!key) return Fail(key.error());
  KeyStore::Created created;
  created.key = std::move(*key);
  created.secret = generate_access_key();
  if (created.secret.empty()) return Fail(ErrorKind::internal, "no randomness for a new key");
  created.key.prefix = created.secret.substr(0, kPrefixLength);
  created.key.hash = access_key_hash(secret, created.secret);
  // Must follow the hash, from which the id is derived.
  created.key.id = key_id_of_hash(created.key.hash);
  created.key.created_at = now_text();
  return created;
}

Failure<Error> key_name_taken(const std::string& name) {
  return Fail(ErrorKind::conflict,
              "A key named \"" + name + "\" exists already; revoke it first or choose another name.");
}

std::string AccessKeyStore::hash_of(std::string_view key) const { return access_key_hash(secret_, key); }

std::optional<AccessKey> AccessKeyStore::find(std::string_view presented) const {
  std::lock_guard lock(mutex_);
  return match_access_key(keys_, secret_, presented);
}

// Changes memory only, so noting a use costs no disk write; touched_ tells save that there is
// something to write.
void AccessKeyStore::touch(const std::string& name, std::int64_t now) {
  std::lock_guard lock(mutex_);
  for (auto& key : keys_) {
    if (key.name == name) {
      key.last_used_at = utc_time_text(now);
      touched_ = true;
    }
  }
}

// The caller holds both the mutex and the file lock. On failure touched_ keeps its value, so
// unsaved uses remain due for the next save.
Result<void> AccessKeyStore::write_locked() {
  Json list = Json::array();
  for (const auto& key : keys_) list.push_back(stored_json(key));
  if (auto written = write_file_atomically(file_, Json{{"keys", list}}.dump(2) + "\n", 0600); !written) {
    return Fail(written.error());
  }
  // Records the store's own write, so the next refresh does not mistake it for someone else's
  // change.
  remember_file_state_locked();
  touched_ = false;
  return Ok();
}

Result<void> AccessKeyStore::save() {
  std::lock_guard lock(mutex_);
  if (!touched_) return Ok();
  FileLock file_lock(lock_file_);
  // Brings in changes made by other processes while keeping newer last uses, so the write below
  // does not undo a key they added or revoked.
  refresh_locked();
  return write_locked();
}

Result<AccessKey> new_key_from(const Json& fields) {
  if (!fields.is_object() || !fields.value("name", Json()).is_string()) {
    return Fail(ErrorKind::invalid, "Field \"name\" is required: a name for the key, such as \"laptop\".");
  }
  AccessKey key;
  key.name = fields.at("name").get<std::string>();
  if (auto problem = key_name_problem(key.name); !problem.empty()) {
    return Fail(ErrorKind::invalid, "Field \"name\": " + problem + ".");
  }
  if (auto problem = apply_key_fields(fields, key); !problem.empty())
    return Fail(ErrorKind::invalid, problem);
  return key;
}

Result<AccessKeyStore::Created> AccessKeyStore::create(const Json& fields) {
  std::lock_guard lock(mutex_);
  auto made = new_access_key(fields, secret_);
  if (!made) return Fail(made.error());
  Created created = std::move(*made);
  FileLock file_lock(lock_file_);
  // The name test must follow the refresh, or a key of that name just added by another process
  // would be missed.
  refresh_locked();
  for (const auto& key : keys_) {
    if (key.name == created.key.name) return key_name_taken(created.key.name);
  }
  keys_.push_back(created.key);
  if (auto written = write_locked(); !written) {
    // The new key is the last element, so this returns the list to what it was before the failed
    // write.
    keys_.pop_back();
    return Fail(written.error());
  }
  return created;
}

Result<AccessKey> AccessKeyStore::update(const std::string& name, const Json& fields) {
  std::lock_guard lock(mutex_);
  FileLock file_lock(lock_file_);
  refresh_locked();
  for (auto& key : keys_) {
    if (key.name != name) continue;
    // Edited as a copy because apply_key_fields may stop halfway through the fields.
    AccessKey changed = key;
    if (auto problem = apply_key_fields(fields, changed); !problem.empty()) {
      return Fail(ErrorKind::invalid, problem);
    }
    // Sending the unchanged name is allowed, so a whole key object can be sent back. fields is an
    // object by now, since apply_key_fields refuses anything else.
    if (fields.contains("name") && fields.at("name") != name) {
      return Fail(ErrorKind::invalid, "A key cannot be renamed; make a new one and revoke this one.");
    }
    // After the swap, changed holds the old key, and swapping again restores it if the write
    // fails.
    std::swap(key, changed);
    if (auto written = write_locked(); !written) {
      std::swap(key, changed);
      return Fail(written.error());
    }
    return key;
  }
  return Fail(ErrorKind::not_found, "No access key is named \"" + name + "\"; GET /access-keys lists them.");
}

Result<void> AccessKeyStore::revoke(const std::string& name) {
  std::lock_guard lock(mutex_);
  FileLock file_lock(lock_file_);
  refresh_locked();
  for (auto it = keys_.begin(); it != keys_.end(); ++it) {
    if (it->name != name) continue;
    // The position is kept as a number because erase invalidates the iterator; a failed write puts
    // the key back in the same place.
    const auto at = it - keys_.begin();
    auto removed = *it;
    keys_.erase(it);
    if (auto written = write_locked(); !written) {
      keys_.insert(keys_.begin() + at, std::move(removed));
      return Fail(written.error());
    }
    return Ok();
  }
  return Fail(ErrorKind::not_found, "No access key is named \"" + name + "\".");
}

}  // namespace qz::gateway
