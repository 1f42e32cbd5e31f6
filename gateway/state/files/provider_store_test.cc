/*
 * Checks the provider store against a real file in a temporary directory, along with the free
 * functions mask_key and split_qualified_model. The fixture loads a store before each of its
 * tests; updates go in as JSON text, and the tests then compare the returned result, the store's
 * own list and the file. What must last is read back through a second store on the same file.
 */
#include "state/files/provider_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/test_temp_dir.h"

namespace qz::gateway {
namespace {

// The types the gateway speaks, as the service hands them to the store.
const std::vector<std::string> kTypes = {"ollama", "openai"};

// Short and long keys give the same eight bullets, so neither the length nor the last characters
// of a key show.
TEST(MaskKey, ShowsOnlyThatAKeyIsSet) {
  const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  for (const std::string key : {"abc", "sk-123456789", "sk-proj-averylongsecretvalueXYZW"}) {
    EXPECT_EQ(mask_key(key), bullets) << key;
  }
  EXPECT_EQ(mask_key(""), "");
}

class ProviderStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may take the built-ins as
  // present.
  void SetUp() override {
    auto loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error().message;
  }
  // The body must be well-formed JSON, as Json::parse throws otherwise; a refused update comes
  // back in the Result.
  Result<ProviderStore::Updated> update(const std::string& name, const char* body) {
    return store.update(name, Json::parse(body));
  }
  std::string key_of(const std::string& name) { return store.get(name).value().api_key; }

  // Members are built in this order and destroyed in reverse: the file path needs the directory,
  // and the store needs the path.
  TempDir dir;
  std::filesystem::path file = dir / "providers.json";
  ProviderStore store{file, kTypes};
};

TEST_F(ProviderStoreTest, StartsWithTheThreeBuiltInsInAPrivateFile) {
  auto list = store.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "ollama");
  EXPECT_TRUE(list[0].enabled);
  EXPECT_EQ(list[0].base_url, "http://localhost:11434");
  EXPECT_EQ(list[1].name, "ollama_cloud");
  EXPECT_FALSE(list[1].enabled);
  EXPECT_EQ(list[2].name, "openai");
  EXPECT_EQ(list[2].base_url, "https://api.openai.com/v1");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file-type bits of st_mode, leaving the permissions: read and write for the
  // owner alone, since the file holds API keys.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ProviderStoreTest, KeysAreKeptByEmptyAndRemovedByNullOrClearKey) {
  ASSERT_TRUE(update("openai", R"({"api_key": "sk-secret-value-1234"})"));
  EXPECT_EQ(key_of("openai"), "sk-secret-value-1234");

  // An empty api_key must neither fail the update nor touch the stored key, even beside another
  // field.
  auto kept = update("openai", R"({"api_key": "", "enabled": true})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(key_of("openai"), "sk-secret-value-1234");
  EXPECT_EQ(kept->change_summary.find("sk-secret"), std::string::npos) << "never the key in a log";

  ASSERT_TRUE(update("openai", R"({"api_key": null})"));
  EXPECT_EQ(key_of("openai"), "");

  // The null above has already removed the key, so a new one is set first; otherwise clear_key
  // would pass with nothing to remove.
  ASSERT_TRUE(update("openai", R"({"api_key": "sk-another-secret-9876"})"));
  ASSERT_TRUE(update("openai", R"({"clear_key": true})"));
  EXPECT_EQ(key_of("openai"), "");
}

// Covers malformed values, an unknown provider without a type, a new one without a base_url, and
// create on a name already taken. One store serves all cases, so a change left behind by one of
// them shows in the final checks.
TEST_F(ProviderStoreTest, RefusedUpdatesChangeNothing) {
  struct Case {
    const char* name;
    const char* body;
    ErrorKind kind;
    const char* field;  // the message names it
  } cases[] = {
      {"ollama", R"({"base_url": "ftp://example.com"})", ErrorKind::invalid, "base_url"},
      {"ollama", R"({"base_url": "localhost:11434"})", ErrorKind::invalid, "base_url"},
      {"ollama", R"({"enabled": "yes"})", ErrorKind::invalid, "enabled"},
      {"ollama", R"({"api_key": 42})", ErrorKind::invalid, "api_key"},
      {"ollama", R"({"api_key": "line\nbreak"})", ErrorKind::invalid, "api_key"},
      {"ollama", R"({"type": "openai"})", ErrorKind::invalid, "type"},
      {"nobody", R"({"enabled": true})", ErrorKind::not_found, "type"},
      {"custom", R"({"type": "other", "base_url": "http://x"})", ErrorKind::invalid, "type"},
      {"custom", R"({"type": "openai"})", ErrorKind::invalid, "base_url"},
      {"bad name", R"({"type": "openai", "base_url": "http://x"})", ErrorKind::invalid, "name"},
      {"openai", R"({"create": true, "type": "openai", "base_url": "http://x"})", ErrorKind::conflict,
       "exists"},
      {"ollama", R"({"create": "yes"})", ErrorKind::invalid, "create"},
  };
  const auto before = read_text(file);
  for (const auto& c : cases) {
    auto result = update(c.name, c.body);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().kind, c.kind) << c.body;
    EXPECT_NE(result.error().message.find(c.field), std::string::npos) << result.error().message;
  }
  EXPECT_EQ(read_text(file), before);
  EXPECT_EQ(store.list().size(), 3u);
}

TEST_F(ProviderStoreTest, CustomProvidersAreCreatedWithATypeAndSurviveAReload) {
  auto result =
      update("lmstudio",
             R"({"type": "openai", "base_url": "http://127.0.0.1:1234/v1/", "api_key": "k-1234567890ab"})");
  ASSERT_TRUE(result) << result.error().message;
  // The trailing slash is dropped: a base_url ending in /v1/ is stored ending in /v1.
  EXPECT_EQ(result->provider.base_url, "http://127.0.0.1:1234/v1");
  EXPECT_TRUE(result->provider.enabled);

  // This store shares only the file with the fixture's, so what it finds was written there.
  ProviderStore reloaded(file, kTypes);
  auto loaded = reloaded.load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  auto custom = reloaded.get("lmstudio");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->type, "openai");
  EXPECT_EQ(custom->api_key, "k-1234567890ab");
  EXPECT_EQ(public_provider_json(*custom)["api_key"], mask_key("k-1234567890ab"));
}

TEST_F(ProviderStoreTest, OnlyCustomProvidersAreRemovedAndTheRemovalIsStored) {
  ASSERT_TRUE(update("my_vllm", R"({"type": "openai", "base_url": "http://127.0.0.1:1/v1"})"));
  std::vector<std::string> heard;
  // Registered after my_vllm was created, so `heard` can hold only what the removals below report.
  store.on_change([&](const ProviderSettings& p) { heard.push_back(p.name); });

  const auto before = read_text(file);
  for (const std::string name : {"ollama", "ollama_cloud", "openai"}) {
    auto refused = store.remove(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().kind, ErrorKind::conflict);
    EXPECT_NE(refused.error().message.find("built in"), std::string::npos) << refused.error().message;
  }
  auto unknown = store.remove("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::not_found);
  EXPECT_EQ(read_text(file), before);
  EXPECT_TRUE(heard.empty());

  auto removed = store.remove("my_vllm");
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->base_url, "http://127.0.0.1:1/v1");
  EXPECT_FALSE(store.contains("my_vllm"));
  // One call for the one removal that worked; the check also needs the listener to have run before
  // remove() returned.
  EXPECT_EQ(heard, std::vector<std::string>{"my_vllm"});
  ProviderStore reloaded(file, kTypes);
  ASSERT_TRUE(reloaded.load());
  EXPECT_FALSE(reloaded.contains("my_vllm"));
  EXPECT_EQ(reloaded.list().size(), 3u);
}

// The name is split at the first slash, so "ollama/library/llama3" gives "ollama" and
// "library/llama3". Both strings stay as they were when the prefix is no known provider ("hf.co"),
// when another provider was asked for, or when either side of the slash is empty.
TEST(SplitQualifiedModel, TakesTheProviderOnlyWhenItIsKnownAndNotContradicted) {
  auto known = [](const std::string& name) { return name == "my_vllm" || name == "ollama"; };
  struct Case {
    const char* provider;
    const char* model;
    const char* want_provider;
    const char* want_model;
  } cases[] = {
      {"auto", "my_vllm/fake-coder", "my_vllm", "fake-coder"},
      {"", "my_vllm/fake-coder", "my_vllm", "fake-coder"},
      {"my_vllm", "my_vllm/fake-coder", "my_vllm", "fake-coder"},
      {"ollama", "my_vllm/fake-coder", "ollama", "my_vllm/fake-coder"},
      {"auto", "hf.co/org/model", "auto", "hf.co/org/model"},
      {"auto", "ollama/library/llama3", "ollama", "library/llama3"},
      {"auto", "fake-coder", "auto", "fake-coder"},
      {"auto", "my_vllm/", "auto", "my_vllm/"},
      {"auto", "/fake-coder", "auto", "/fake-coder"},
  };
  for (const auto& c : cases) {
    std::string provider = c.provider, model = c.model;
    split_qualified_model(provider, model, known);
    EXPECT_EQ(provider, c.want_provider) << c.provider << " " << c.model;
    EXPECT_EQ(model, c.want_model) << c.provider << " " << c.model;
  }
}

// The texts fail at different depths: broken JSON, a list where an object belongs, a base_url
// without a scheme, and a built-in given another type.
TEST(ProviderStoreFile, AnInvalidFileIsAStartUpError) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* hint;
  } cases[] = {
      {"{not json", "not valid"},
      {R"({"providers": []})", "not valid"},
      {R"({"providers": {"x": {"type": "openai", "base_url": "nope"}}})", "base_url"},
      {R"({"providers": {"ollama": {"type": "openai"}}})", "type"},
  };
  for (const auto& c : cases) {
    write_text(dir / "providers.json", c.text);
    ProviderStore store(dir / "providers.json", kTypes);
    auto loaded = store.load();
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_NE(loaded.error().message.find(c.hint), std::string::npos) << loaded.error().message;
  }
}

}  // namespace
}  // namespace qz::gateway
