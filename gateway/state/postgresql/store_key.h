// The key that seals the secrets a shared store holds (providers' API keys,
// the access-key hashing secret): AES-256-GCM under 32 random bytes kept in
// a file of 64 hexadecimal characters and a newline, mode 0600, that every
// gateway of one store reads (--store-key-file). The database alone never
// gives a secret away.
//
// Sealed form: version byte 1, a 12-byte random nonce, the ciphertext, the
// 16-byte tag. The context (what the secret belongs to, say the provider's
// name) is bound in as associated data, so a sealed value moved to another
// row does not open.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qz::gateway {

class StoreKey {
 public:
  // Reads a key file. Failures name the file: missing, readable by others
  // than its owner, or not 64 hexadecimal characters.
  static Result<StoreKey> read_file(const std::filesystem::path& file);
  // Writes a new random key to a file that must not exist yet (a key
  // overwritten would lose every secret sealed under it), mode 0600.
  static Result<void> write_new_file(const std::filesystem::path& file);

  std::string seal(std::string_view plaintext, std::string_view context) const;
  // The plaintext; an error when the value was sealed under another key or
  // context, or was altered.
  Result<std::string> open(std::string_view sealed, std::string_view context) const;

 private:
  StoreKey() = default;
  std::array<unsigned char, 32> key_{};
};

}  // namespace qz::gateway
