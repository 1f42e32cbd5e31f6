/*
 * Checks the key file and the sealing done with its key. Two tests cover the file: what writing
 * one leaves on disk, and which files are refused when read. The third makes two keys, reads them
 * back, and seals and opens values with them, so it relies on the behaviour the first two pin
 * down.
 */
#include "state/postgresql/store_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/test_temp_dir.h"

namespace qz::gateway {
namespace {

TEST(StoreKey, NewKeyFileIsOwnerOnlyAndReadsBack) {
  TempDir dir;
  const auto file = dir / "store.key";
  ASSERT_TRUE(StoreKey::write_new_file(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_text(file);
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  // The first character that is not a lowercase hex digit sits at index 64. That is the newline,
  // so all 64 before it are digits.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_TRUE(StoreKey::read_file(file));

  // A second write to the same path must fail and leave the first key's text as it was, since
  // values sealed under a lost key could not be opened again.
  auto again = StoreKey::write_new_file(file);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("exists already"), std::string::npos);
  EXPECT_EQ(read_text(file), text);
}

TEST(StoreKey, BadFilesAreRefusedNamingTheFile) {
  TempDir dir;
  const std::string good(64, 'a');
  // Each case has one fault. short.key is 64 bytes with its newline, so a count of bytes alone
  // would accept it; nothex.key has the right length and one wrong digit.
  const struct {
    const char* name;
    std::string content;
    unsigned mode;
    const char* says;
  } cases[] = {
      {"short.key", std::string(63, 'a') + "\n", 0600, "does not hold a key"},
      {"long.key", std::string(66, 'a') + "\n", 0600, "does not hold a key"},
      {"nothex.key", std::string(63, 'a') + "g\n", 0600, "does not hold a key"},
      {"open.key", good + "\n", 0644, "mode 0600"},
      {"group.key", good + "\n", 0640, "mode 0600"},
  };
  for (const auto& c : cases) {
    const auto file = dir / c.name;
    write_text(file, c.content);
    ::chmod(file.c_str(), c.mode);
    auto key = StoreKey::read_file(file);
    ASSERT_FALSE(key) << c.name;
    EXPECT_NE(key.error().message.find(file.string()), std::string::npos) << key.error().message;
    EXPECT_NE(key.error().message.find(c.says), std::string::npos) << key.error().message;
  }
  auto missing = StoreKey::read_file(dir / "none.key");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find((dir / "none.key").string()), std::string::npos);
  // Without its final newline a key still reads.
  write_text(dir / "bare.key", good);
  ::chmod((dir / "bare.key").c_str(), 0600);
  EXPECT_TRUE(StoreKey::read_file(dir / "bare.key"));
}

TEST(StoreKey, SealedValuesOpenOnlyUnderTheirKeyAndContext) {
  TempDir dir;
  ASSERT_TRUE(StoreKey::write_new_file(dir / "a.key"));
  ASSERT_TRUE(StoreKey::write_new_file(dir / "b.key"));
  auto a = StoreKey::read_file(dir / "a.key");
  auto b = StoreKey::read_file(dir / "b.key");
  ASSERT_TRUE(a && b);
  const std::string secret = "sk-live-0123456789";
  const std::string sealed = a->seal(secret, "provider:openai");
  EXPECT_EQ(sealed.find(secret), std::string::npos);
  EXPECT_NE(a->seal(secret, "provider:openai"), sealed);  // a fresh nonce each time

  auto opened = a->open(sealed, "provider:openai");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, secret);
  EXPECT_FALSE(b->open(sealed, "provider:openai"));
  EXPECT_FALSE(a->open(sealed, "provider:custom"));
  std::string altered = sealed;
  // Flipping a single bit must make open() fail, not return changed text.
  altered[20] = static_cast<char>(altered[20] ^ 1);
  EXPECT_FALSE(a->open(altered, "provider:openai"));
  EXPECT_FALSE(a->open(sealed.substr(0, 10), "provider:openai"));
  // An empty value must come back as a success holding "", distinct from a failure.
  auto empty = a->open(a->seal("", "x"), "x");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace qz::gateway
