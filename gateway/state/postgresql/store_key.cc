/*
 * Reads and creates store key files, and seals and opens short secrets with AES-256-GCM through
 * OpenSSL. seal() lays out version, nonce, ciphertext and tag in one string, and open() takes the
 * same layout apart. Both must be given the same context, or the tag check fails. File errors come
 * back as results that name the file, while open() gives one and the same error for every cause.
 */
#include "state/postgresql/store_key.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace qz::gateway {
namespace {

constexpr unsigned char kVersion = 1;
// 12 bytes is OpenSSL's default nonce length for GCM, so no call sets it; another size would need
// one in both seal() and open().
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string quoted(const std::filesystem::path& file) { return "\"" + file.string() + "\""; }

}  // namespace

Result<StoreKey> StoreKey::read_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return Fail(ErrorKind::unavailable,
                "the store key file " + quoted(file) +
                    " does not exist; make one with: qz_arvex_gateway store new-key " + file.string());
  }
  // 077 covers the group and other bits. Mode 0640 leaves 040 and is refused, while 0600 and 0400
  // pass.
  if ((st.st_mode & 077) != 0) {
    return Fail(ErrorKind::invalid,
                "the store key file " + quoted(file) +
                    " may be read by others than its owner; make it mode 0600 (chmod 600 " + file.string() +
                    ")");
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  // This catches a file that could not be opened. An empty file gets past it and is refused by the
  // length check below.
  if (!in) return Fail(ErrorKind::unavailable, "cannot read the store key file " + quoted(file));
  // Drops one newline at most, and a file without one is accepted too. A Windows line ending
  // leaves a carriage return, making 65 characters, and is refused.
  if (!content.empty() && content.back() == '\n') content.pop_back();
  StoreKey key;
  bool valid = content.size() == 64;
  // `valid` is part of the loop condition, so a wrong length reads no characters and a bad digit
  // ends the loop. The pair "9f" gives 9 * 16 + 15 = 159.
  for (std::size_t i = 0; valid && i < 32; ++i) {
    const int hi = hex_digit(content[2 * i]), lo = hex_digit(content[2 * i + 1]);
    valid = hi >= 0 && lo >= 0;
    key.key_[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  if (!valid) {
    return Fail(ErrorKind::invalid, "the store key file " + quoted(file) +
                                        " does not hold a key (64 hexadecimal characters and a newline)");
  }
  return key;
}

Result<void> StoreKey::write_new_file(const std::filesystem::path& file) {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail(ErrorKind::internal, "the system gave no random bytes for a store key");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    // High half first, the order read_file expects: byte 159 is written as "9f".
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  text.push_back('\n');
  // O_EXCL makes the existence check and the creation one step, so of two processes creating the
  // same file only one succeeds. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      return Fail(ErrorKind::conflict, "the store key file " + quoted(file) +
                                           " exists already; a new key would lose what the old one sealed");
    }
    return Fail(ErrorKind::unavailable, "cannot create the store key file " + quoted(file));
  }
  // The umask may have taken bits away, never added them; make it exact.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close() stands on the left so that it runs even after a failed write, and its own failure
  // counts as well.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    std::error_code ec;
    // A half-written file would make the next attempt stop with EEXIST. The error_code form does
    // not throw, so the write error is still what gets reported.
    std::filesystem::remove(file, ec);
    return Fail(ErrorKind::unavailable, "cannot write the store key file " + quoted(file));
  }
  return Ok();
}

// Returns an empty string on failure. A real sealed value has at least 1 + 12 + 16 = 29 bytes, so
// callers can tell the two apart.
std::string StoreKey::seal(std::string_view plaintext, std::string_view context) const {
  // Sized once and never resized, so the pointers into it stay valid. For a 20-byte plaintext the
  // total is 49: the nonce starts at 1, the body at 13 and the tag at 33.
  std::string out(1 + kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kVersion;
  unsigned char* nonce = bytes + 1;
  unsigned char* body = nonce + kNonceBytes;
  unsigned char* tag = body + plaintext.size();
  // A nonce never repeats under one key in practice: 96 random bits.
  if (RAND_bytes(nonce, kNonceBytes) != 1) return {};
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order is fixed by GCM: the update with a null output feeds in the context as associated
  // data and must precede the plaintext, and the tag can be fetched only after the final step.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  return ok ? out : std::string();
}

Result<std::string> StoreKey::open(std::string_view sealed, std::string_view context) const {
  auto refused = [] { return Fail(ErrorKind::invalid, "a sealed value does not open under this store key"); };
  // The length is checked before anything is computed from it: below 29 bytes body_size would wrap
  // around. Exactly 29 is valid and holds an empty plaintext.
  if (sealed.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(sealed[0]) != kVersion) {
    return refused();
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = bytes + 1;
  const unsigned char* body = nonce + kNonceBytes;
  const std::size_t body_size = sealed.size() - 1 - kNonceBytes - kTagBytes;
  // Copied out because the ctrl call takes a non-const pointer, while the sealed input is
  // read-only.
  std::array<unsigned char, kTagBytes> tag{};
  std::copy(body + body_size, body + body_size + kTagBytes, tag.begin());
  std::string out(body_size, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  // The tag must be set before the final step, which compares it. Until that succeeds `out` holds
  // unverified bytes, so it is returned only when the whole chain has passed.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain, &len, body, static_cast<int>(body_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) == 1;
  if (!ok) return refused();
  return out;
}

}  // namespace qz::gateway
