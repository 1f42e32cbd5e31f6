/*
 * Runs the migrations against databases of a test cluster, a fresh one for each test. One
 * connection migrating twice, four threads migrating at once and a store marked one version ahead
 * cover repetition, the lock and the refusal. Expected versions come from known_schema_version(),
 * so adding a migration does not break them.
 */
#include "state/postgresql/schema.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "state/postgresql/test_cluster.h"

namespace qz::gateway {
namespace {

// A failed connection is recorded without ending the test and gives null, so callers assert on the
// result before using it.
std::unique_ptr<PgConnection> connect(const std::string& url) {
  auto conn = PgConnection::connect(url);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
  return conn ? std::move(*conn) : nullptr;
}

TEST(StoreSchema, MigratesAnEmptyStoreOnceAndASecondRunChangesNothing) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  auto conn = connect(cluster->fresh_database());
  ASSERT_TRUE(conn);
  auto before = schema_version(*conn);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 0);

  auto first = migrate_schema(*conn);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->from, 0);
  EXPECT_EQ(first->to, known_schema_version());
  // A marker row: had the second run made the tables anew, the count below would be 0.
  ASSERT_TRUE(conn->exec("INSERT INTO qz_settings VALUES ('chat_deadline_seconds', '60')"));

  auto second = migrate_schema(*conn);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->from, known_schema_version());
  EXPECT_EQ(second->to, known_schema_version());
  auto kept = conn->exec("SELECT count(*) FROM qz_settings");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->int64(0, 0), 1);
}

TEST(StoreSchema, GatewaysStartingTogetherMigrateOnce) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  const auto url = cluster->fresh_database();
  std::vector<Result<Migrated>> results(4, Migrated{});
  std::vector<std::thread> threads;
  for (auto& r : results) {
    // Each thread has a connection of its own, since the advisory lock belongs to a session. It
    // writes only its own element of a vector that no longer grows, so the results need no mutex.
    threads.emplace_back([&url, &r] {
      auto conn = PgConnection::connect(url);
      r = conn ? migrate_schema(**conn) : Result<Migrated>(Fail(conn.error()));
    });
  }
  for (auto& t : threads) t.join();
  int migrated = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().message;
    // Only the one that migrates finds version 0; the others read the version it left behind.
    if (r->from == 0) ++migrated;
    EXPECT_EQ(r->to, known_schema_version());
  }
  EXPECT_EQ(migrated, 1);
}

TEST(StoreSchema, AStoreNewerThanTheGatewayIsRefused) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  auto conn = connect(cluster->fresh_database());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(migrate_schema(*conn));
  ASSERT_TRUE(conn->exec("UPDATE qz_schema SET version = $1", PgParams().add(known_schema_version() + 1)));
  auto refused = migrate_schema(*conn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::conflict);
  EXPECT_NE(refused.error().message.find("newer than this gateway knows"), std::string::npos)
      << refused.error().message;
  // The lock was given back: the same session could take it again at once.
  auto held = conn->exec("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->int64(0, 0), 0);
}

}  // namespace
}  // namespace qz::gateway
