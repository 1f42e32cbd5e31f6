/*
 * Drives AccessKeyStore against a temporary directory and checks the results through returned
 * values, file bytes and file modes. Several stores opened on one directory play the part of
 * separate processes, each holding its own keys in memory and meeting the others only through the
 * file. The field and permission tests need no store: they call the free helpers directly with
 * tables of inputs and wanted answers.
 */
#include "state/files/access_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "base/test_temp_dir.h"

namespace qz::gateway {
namespace {

// Reads in binary so the bytes are compared as stored. A file that cannot be opened gives an empty
// string.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const std::filesystem::path& file) {
  // Zeroed first, so a failed stat shows up as mode 0 and not as a stray value that might match.
  struct stat st {};
  ::stat(file.c_str(), &st);
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 0777;
}

TEST(AccessKeys, FormatAndPresentation) {
  const auto key = generate_access_key();
  // 32 bytes are 256 bits; at 6 bits a character that is 42.67, so 43 characters without padding.
  EXPECT_TRUE(std::regex_match(key, std::regex("qzk_[A-Za-z0-9_-]{43}"))) << key;
  EXPECT_NE(generate_access_key(), key);
  // Each row is the authorization value, the fallback value and the key wanted. The scheme matches
  // in either case and spaces around the token are dropped; another scheme, such as Basic, leaves
  // the fallback to answer.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Bearer abc", "", "abc"},   {"bearer  abc ", "", "abc"}, {"", "xyz", "xyz"},
      {"Basic abc", "xyz", "xyz"}, {"Bearer", "", ""},          {"", "", ""},
  };
  for (auto [auth, x, want] : cases) EXPECT_EQ(presented_key(auth, x), want) << auth << "|" << x;
}

TEST(AccessKeys, CreateFindRevokeAndTheFileHoldsNoSecret) {
  TempDir dir;
  AccessKeyStore store(dir.path());
  ASSERT_TRUE(store.load()) << store.load().error().message;
  auto made = store.create({{"name", "laptop"}, {"rpm", 5}, {"allowed_models", {"ollama/llama3:8b"}}});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->key.prefix, made->secret.substr(0, 8));
  const auto file = read_all(dir / "access_keys.json");
  EXPECT_EQ(file.find(made->secret), std::string::npos);
  // The search starts at character 8 because the first 8 are stored in the clear as the prefix.
  EXPECT_EQ(file.find(made->secret.substr(8, 16)), std::string::npos);
  // Also proves the file was really read: the two searches above would pass on empty text.
  EXPECT_NE(file.find(made->key.hash), std::string::npos);
  EXPECT_EQ(mode_of(dir / "access_keys.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "access_key_secret"), 0600u);
  // The stored hash is keyed: a plain hash of the key is not it.
  EXPECT_EQ(access_key_json(made->key).contains("hash"), false);

  // Each refusal says what kind it is, so the answer's status follows.
  const std::pair<Json, ErrorKind> refused[] = {
      {{{"name", "laptop"}}, ErrorKind::conflict},
      {{{"name", "local"}}, ErrorKind::invalid},  // what history rows say for no key
      {{{"name", "a b"}}, ErrorKind::invalid},
      {{{"rpm", 5}}, ErrorKind::invalid},
      {{{"name", "phone"}, {"rpm", -1}}, ErrorKind::invalid},
  };
  // The conflict row depends on "laptop" having been created above.
  for (const auto& [fields, kind] : refused) {
    auto result = store.create(fields);
    ASSERT_FALSE(result) << fields.dump();
    EXPECT_EQ(result.error().kind, kind) << fields.dump();
  }
  auto changed = store.update("laptop", {{"rpm", 7}});
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->rpm, 7);
  EXPECT_EQ(store.update("nobody", {{"rpm", 7}}).error().kind, ErrorKind::not_found);
  // The name identifies the key, so update() refuses it as a field even when the new name is free.
  EXPECT_EQ(store.update("laptop", {{"name", "renamed"}}).error().kind, ErrorKind::invalid);
  EXPECT_EQ(store.update("laptop", {{"rpm", "many"}}).error().kind, ErrorKind::invalid);
  EXPECT_EQ(store.get("laptop")->rpm, 7);  // a refused change leaves the key as it was
  EXPECT_EQ(store.revoke("nobody").error().kind, ErrorKind::not_found);

  ASSERT_TRUE(store.find(made->secret));
  EXPECT_EQ(store.find(made->secret)->name, "laptop");
  // Near misses: one character too many, one too few, a well-formed key that was never issued, and
  // the stored hash itself, which must not work as a key for someone who has read the file.
  const std::string wrong[] = {"",
                               made->secret + "x",
                               made->secret.substr(0, made->secret.size() - 1),
                               "qzk_" + std::string(43, 'A'),
                               made->key.hash,
                               std::string(10000, 'q')};
  for (const auto& w : wrong) EXPECT_FALSE(store.find(w)) << w.substr(0, 60);

  // A second store on the same directory (the command line) sees the same keys.
  AccessKeyStore other(dir.path());
  ASSERT_TRUE(other.load());
  ASSERT_TRUE(other.find(made->secret));
  ASSERT_TRUE(other.revoke("laptop"));
  // The revoke went through the other store, so this one holds the key until it re-reads the file.
  // The second call below returns false because the first remembered the new file state.
  EXPECT_TRUE(store.reload_if_changed());
  EXPECT_FALSE(store.find(made->secret));
  EXPECT_FALSE(store.reload_if_changed());
}

// The command line and a running gateway each hold the keys in memory;
// neither may write over a change the other made since it last read.
TEST(AccessKeys, TwoWritersKeepEachOthersChanges) {
  TempDir dir;
  AccessKeyStore gateway(dir.path()), cli(dir.path());
  ASSERT_TRUE(gateway.load());
  ASSERT_TRUE(cli.load());
  auto laptop = gateway.create({{"name", "laptop"}});
  ASSERT_TRUE(laptop);
  // The last use is only in this store's memory, so the file that cli writes next does not have
  // it; save() then has to merge the two.
  gateway.touch("laptop", 1'900'000'000);
  auto phone = cli.create({{"name", "phone"}});  // cli has not seen laptop yet
  ASSERT_TRUE(phone);
  ASSERT_TRUE(gateway.save());  // the last use goes to the file, phone stays
  AccessKeyStore fresh(dir.path());
  ASSERT_TRUE(fresh.load());
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh.get("laptop")->last_used_at, utc_time_text(1'900'000'000));
  EXPECT_TRUE(fresh.find(phone->secret));

  ASSERT_TRUE(cli.revoke("laptop"));
  // This store still has laptop in memory, so writing its own list as it stands would undo the
  // revoke.
  ASSERT_TRUE(gateway.update("phone", {{"rpm", 3}}));  // must not bring laptop back
  ASSERT_TRUE(fresh.load());
  EXPECT_FALSE(fresh.get("laptop"));
  EXPECT_EQ(fresh.get("phone")->rpm, 3);
}

TEST(AccessKeys, FieldValidation) {
  const std::pair<Json, bool> cases[] = {
      {{{"rpm", 10}, {"tpd", nullptr}, {"max_streams", 2}}, true},
      {{{"rpm", 0}}, false},
      {{{"rpm", "10"}}, false},
      {{{"expires_at", "2030-01-31"}}, true},
      {{{"expires_at", "2030-02-31"}}, false},
      {{{"expires_at", "tomorrow"}}, false},
      {{{"allowed_models", {"a", "openai/b"}}}, true},
      {{{"allowed_models", "a"}}, false},
      {{{"enabled", "no"}}, false},
      {{{"colour", "red"}}, false},
  };
  for (const auto& [body, ok] : cases) {
    // A fresh key for each row, so no field carries over from the one before.
    AccessKey key;
    // The returned text is the problem found; empty means the fields were accepted.
    EXPECT_EQ(apply_key_fields(body, key).empty(), ok) << body.dump();
  }
  for (const char* bad : {"", "a b", "a/b", "ä"}) EXPECT_FALSE(key_name_problem(bad).empty()) << bad;
  // A date without a time means midnight UTC at the start of that day.
  EXPECT_EQ(utc_time_text(*parse_utc_time("2030-01-31")), "2030-01-31T00:00:00Z");
}

TEST(AccessKeys, Allows) {
  AccessKey key;
  EXPECT_TRUE(key_allows(key, "openai", "gpt-4o"));
  key.allowed_models = {"llama3:8b", "openai/gpt-4o"};
  // An entry without a provider matches that model under either provider tried, while
  // "openai/gpt-4o" does not cover azure. Names match whole, so gpt-4o does not let gpt-4o-mini
  // through.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"ollama", "llama3:8b", true}, {"lmstudio", "llama3:8b", true},  {"openai", "gpt-4o", true},
      {"azure", "gpt-4o", false},    {"openai", "gpt-4o-mini", false},
  };
  for (auto [p, m, want] : cases) EXPECT_EQ(key_allows(key, p, m), want) << p << "/" << m;
  // Both lists must agree: lmstudio passed on the model alone above and is now refused.
  key.allowed_providers = {"ollama"};
  EXPECT_FALSE(key_allows(key, "lmstudio", "llama3:8b"));
  EXPECT_TRUE(key_allows(key, "ollama", "llama3:8b"));
}

}  // namespace
}  // namespace qz::gateway
