/*
 * Runs the catalog's reads and writes against a real PostgreSQL database and checks what comes
 * back. Both tests start from a Store, which connects to a database of the test cluster, migrates
 * its schema and writes two key files, so that a second key can be tried on data sealed under the
 * first. Order matters in both: the store's key has to be registered before another can be
 * refused, and emptiness is checked before the first write.
 */
#include "state/postgresql/shared_catalog.h"

#include <gtest/gtest.h>

#include "base/test_temp_dir.h"
#include "state/postgresql/schema.h"
#include "state/postgresql/test_cluster.h"

namespace qz::gateway {
namespace {

struct Store {
  explicit Store(TestCluster& cluster) {
    // The checks are EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(StoreKey::write_new_file(dir / "store.key"));
    EXPECT_TRUE(StoreKey::write_new_file(dir / "other.key"));
    auto c = PgConnection::connect(cluster.fresh_database());
    EXPECT_TRUE(c);
    conn = std::move(*c);
    EXPECT_TRUE(migrate_schema(*conn));
  }
  StoreKey key(const char* name = "store.key") { return *StoreKey::read_file(dir / name); }
  TempDir dir;
  std::unique_ptr<PgConnection> conn;
};

TEST(SharedCatalog, ProviderKeysAreSealedAtRestAndOpenOnlyUnderTheStoresKey) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  Store s(*cluster);
  const auto key = s.key();
  // This first call registers store.key in the new database; without it, the check with other.key
  // further down would have nothing to be refused by.
  ASSERT_TRUE(check_store_key(*s.conn, key, "store.key"));
  ProviderSettings p{"openai", "openai", "https://api.openai.com/v1", "sk-secret-value-123", true, true};
  ASSERT_TRUE(put_provider(*s.conn, key, p, 0));
  ASSERT_TRUE(put_provider(*s.conn, key, {"local", "ollama", "http://127.0.0.1:11434", "", true, false}, 1));

  // Reads the column without load_providers. The escape encoding leaves printable ASCII as it is,
  // so a key stored in plain text would show here.
  auto raw = s.conn->exec("SELECT encode(api_key, 'escape') FROM qz_providers WHERE name = 'openai'");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->text(0, 0).find("sk-secret"), std::string::npos);
  auto loaded = load_providers(*s.conn, key);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].api_key, "sk-secret-value-123");
  EXPECT_EQ((*loaded)[1].api_key, "");

  // Another key file does not open this store, and the error names it.
  auto refused = check_store_key(*s.conn, s.key("other.key"), "/etc/qz/other.key");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("\"/etc/qz/other.key\" does not open this store's keys"),
            std::string::npos);
  EXPECT_FALSE(load_providers(*s.conn, s.key("other.key")));
  // A sealed key moved to another provider's row does not open there.
  ASSERT_TRUE(s.conn->exec(
      "UPDATE qz_providers SET api_key = (SELECT api_key FROM qz_providers WHERE name = 'openai') "
      "WHERE name = 'local'"));
  // The same call with the same key succeeded above, so the failure comes from the moved value.
  EXPECT_FALSE(load_providers(*s.conn, key));
}

TEST(SharedCatalog, RulesSettingsAndAccessKeysRoundTrip) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  Store s(*cluster);
  EXPECT_TRUE(*store_is_empty(*s.conn));
  // Put first but expected second, so a load in insertion order would fail the test.
  RoutingRule late{"late", true, 200, "fallback", "", 1000000, "auto", "", 1};
  RoutingRule early{"code", false, 10, "keyword", "code, \"quoted\"", 5000, "local", "m", 2};
  ASSERT_TRUE(put_rule(*s.conn, late));
  ASSERT_TRUE(put_rule(*s.conn, early));
  auto rules = load_rules(*s.conn);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ(rule_json((*rules)[0]), rule_json(early));
  EXPECT_EQ(rule_json((*rules)[1]), rule_json(late));

  ASSERT_TRUE(put_shared_settings(*s.conn, Json{{"host", "0.0.0.0"},
                                                {"port", 9000},
                                                {"max_connections", 10},
                                                {"max_connections_per_peer", 2},
                                                {"chat_deadline_seconds", 60},
                                                {"allowed_origins", {"https://a.example"}}}));
  auto settings = load_shared_settings(*s.conn);
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, (Json{{"allowed_origins", {"https://a.example"}}, {"chat_deadline_seconds", 60}}));

  AccessKey k;
  k.name = "team";
  k.prefix = "qzk_abcd";
  k.hash = "00ff";
  k.created_at = "2024-05-01T00:00:00Z";
  k.expires_at = "2030-01-01T00:00:00Z";
  // Commas, quotes and backslashes have meaning in array and JSON text, so a slip in quoting would
  // split or change these names.
  k.allowed_models = {"a,b", "with \"quote\"", "back\\slash"};
  k.rpm = 10;
  ASSERT_TRUE(put_access_key(*s.conn, k));
  auto keys = load_access_keys(*s.conn);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(access_key_json((*keys)[0]), access_key_json(k));
  EXPECT_EQ((*keys)[0].hash, "00ff");
  EXPECT_FALSE(*store_is_empty(*s.conn));

  // Every gateway of the store gets the same hashing secret.
  auto first = access_key_secret(*s.conn, s.key());
  // The first call makes the secret and this one has to find it: two fresh random values would
  // differ.
  auto second = access_key_secret(*s.conn, s.key());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->size(), 64u);
}

}  // namespace
}  // namespace qz::gateway
