/*
 * Runs the history statements and the batching writer against a real PostgreSQL test cluster, each
 * test in a fresh database with the schema migrated. Entries carry their number in the prompt, so
 * that order, paging and pruning can be read straight from the rows. The tests cover batches and
 * totals, retention, the query plans, paging by id, and a database that stops and comes back while
 * entries are recorded.
 */
#include "state/postgresql/pg_history.h"

#include <gtest/gtest.h>

#include "state/postgresql/schema.h"
#include "state/postgresql/test_cluster.h"

namespace qz::gateway {
namespace {

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// Without a connection the result is null; a failed migration is reported, but the connection is
// still returned.
std::unique_ptr<PgConnection> migrated(const std::string& url) {
  auto conn = PgConnection::connect(url);
  EXPECT_TRUE(conn);
  if (!conn) return nullptr;
  EXPECT_TRUE(migrate_schema(**conn));
  return std::move(*conn);
}

// Every fourth entry is a failure, and tokens and latency are constant, so the expected totals
// follow from the number of entries alone.
HistoryEntry entry(int i, const std::string& key = "local") {
  HistoryEntry e;
  e.provider = "ollama";
  e.model = "m";
  e.prompt = "prompt " + std::to_string(i);
  e.response = "answer " + std::to_string(i);
  e.success = i % 4 != 0;
  e.latency_ms = 10;
  e.prompt_tokens = 2;
  e.access_key = key;
  return e;
}

TEST(PgHistory, BatchesKeepTheOrderAndTheTotals) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  const auto url = cluster->fresh_database();
  auto conn = migrated(url);
  {
    // The inner scope ends the writer, and with it its thread, before the rows are read. At no
    // more than 500 rows a batch, 1200 entries need at least three batches, so the order is
    // checked across batch borders too.
    PgHistoryWriter writer({url, "gw0", 100'000, 10'000});
    for (int i = 1; i <= 1200; ++i) ASSERT_TRUE(writer.record(entry(i, i % 2 ? "odd" : "even")));
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30))) << writer.last_error();
  }
  auto newest = list_history_rows(*conn, 3, "");
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 3u);
  EXPECT_EQ((*newest)[0].prompt, "prompt 1200");
  EXPECT_EQ((*newest)[2].prompt, "prompt 1198");
  // The last odd number is 1199, so the key filter must skip row 1200 and still give newest first.
  auto odd = list_history_rows(*conn, 2, "odd");
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 2u);
  EXPECT_EQ((*odd)[0].prompt, "prompt 1199");
  EXPECT_EQ((*odd)[1].access_key, "odd");
  // A preview of 3 characters turns "prompt 1200" into "pro" and must set the cut flag.
  auto cut = list_history_rows(*conn, 1, "", 3);
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)[0].prompt, "pro");
  EXPECT_TRUE((*cut)[0].prompt_cut);

  auto totals = history_totals(*conn);
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->total_chats, 1200);
  // 1200 / 4 = 300 failures, which leaves 900 of 1200, or 75 percent, successful; at 2 prompt
  // tokens each the sum is 2400.
  EXPECT_EQ(totals->failed_chats, 300);
  EXPECT_EQ(totals->success_rate, 75.0);
  EXPECT_EQ(totals->total_prompt_tokens, 2400);
  EXPECT_EQ(totals->average_latency_ms, 10);

  ASSERT_TRUE(clear_history_rows(*conn));
  // The totals are kept apart from the rows, so clearing must reset both.
  EXPECT_EQ(history_totals(*conn)->total_chats, 0);
  EXPECT_TRUE(list_history_rows(*conn, 10, "")->empty());
}

TEST(PgHistory, RetentionKeepsTheNewestRowsAndTheirTotals) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  const auto url = cluster->fresh_database();
  auto conn = migrated(url);
  std::vector<HistoryEntry> batch;
  for (int i = 1; i <= 2500; ++i) batch.push_back(entry(i));
  // 2500 is a multiple of the batch size, which the end iterator below relies on: another count
  // would make the last slice run past the end of the vector.
  for (std::size_t at = 0; at < batch.size(); at += kHistoryBatchRows) {
    std::vector<HistoryEntry> part(batch.begin() + static_cast<std::ptrdiff_t>(at),
                                   batch.begin() + static_cast<std::ptrdiff_t>(at + kHistoryBatchRows));
    ASSERT_TRUE(insert_history_batch(*conn, part, "gw0"));
  }
  // 2500 - 100 = 2400 rows must go, more than the 1000 one statement deletes, so the pruning has
  // to repeat its statement.
  auto pruned = prune_history(*conn, 100);
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(*pruned, 2400);
  EXPECT_EQ(history_totals(*conn)->total_chats, 100);
  auto oldest = conn->exec("SELECT min(id), count(*) FROM qz_history");
  ASSERT_TRUE(oldest);
  // Column 1 is the count; column 0 holds the lowest id.
  EXPECT_EQ(oldest->int64(0, 1), 100);
  auto kept = list_history_rows(*conn, 1000, "");
  ASSERT_EQ(kept->size(), 100u);
  // Entries 2401 to 2500 are the newest hundred, and the last in a newest-first list is the oldest
  // of them.
  EXPECT_EQ(kept->back().prompt, "prompt 2401");
  // A second run with nothing beyond the retention deletes nothing.
  EXPECT_EQ(*prune_history(*conn, 100), 0);
}

// With enough rows and fresh statistics for the planner to weigh its
// choices honestly (sequential scans are not switched off), none of the
// panel's queries reads the whole history table.
TEST(PgHistory, ThePanelsQueriesUseAnIndex) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  auto conn = migrated(cluster->fresh_database());
  // 50,000 rows over 50 keys give each key 1000, so a filter on one key picks out 2 percent of the
  // table.
  ASSERT_TRUE(conn->exec(
      "INSERT INTO qz_history (timestamp, provider, model, route_rule, latency_ms, success, prompt, "
      "response, "
      "error, access_key, instance) SELECT '2024-05-01T00:00:00.000Z', 'p', 'm', '', 5, true, "
      "repeat('x', 200), repeat('y', 200), '', 'key' || (n % 50), 'gw' FROM generate_series(1, 50000) n"));
  ASSERT_TRUE(conn->exec("ANALYZE qz_history"));
  const auto queries = history_panel_queries();
  // These pair by position with history_panel_queries(), so a query added or moved there needs the
  // same change here. The values are the limit, the preview length, then the key and the id bound
  // where the query takes them.
  const std::vector<PgParams> params = {PgParams().add(50).add(32768),
                                        PgParams().add(50).add(32768).add("key7"),
                                        PgParams(),
                                        PgParams().add(50).add(32768).add(25000),
                                        PgParams().add(50).add(32768).add("key7").add(25000),
                                        PgParams().add(25000)};
  ASSERT_EQ(queries.size(), params.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto plan = conn->exec("EXPLAIN " + queries[i], params[i]);
    ASSERT_TRUE(plan) << plan.error().message;
    std::string text;
    for (int r = 0; r < plan->rows(); ++r) text += plan->text(r, 0) + "\n";
    // The trailing space in the pattern matters: it matches the history table itself, not another
    // table whose name merely begins the same way.
    EXPECT_EQ(text.find("Seq Scan on qz_history "), std::string::npos) << queries[i] << "\n" << text;
  }
  // Asks for at most 1000 rows with ids up to 40000, in the order the statement numbers its
  // parameters.
  auto prune_plan = conn->exec("EXPLAIN " + history_prune_statement(), PgParams().add(40000).add(1000));
  ASSERT_TRUE(prune_plan);
  std::string text;
  for (int r = 0; r < prune_plan->rows(); ++r) text += prune_plan->text(r, 0) + "\n";
  EXPECT_EQ(text.find("Seq Scan on qz_history "), std::string::npos) << text;
}

TEST(PgHistory, RowsKeepTheirSurfaceAndPageBackByIdBelowAGivenOne) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  const auto url = cluster->fresh_database();
  auto conn = migrated(url);
  {
    PgHistoryWriter writer({url, "gw0", 100'000, 10'000});
    for (int i = 1; i <= 5; ++i) {
      auto e = entry(i, i % 2 ? "odd" : "even");
      // Only the newest entry has a different surface, so a value that was lost or shifted to a
      // neighbouring row would show.
      e.surface = i == 5 ? "openai-embeddings" : "anthropic";
      ASSERT_TRUE(writer.record(std::move(e)));
    }
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30))) << writer.last_error();
  }
  auto first = list_history_rows(*conn, 2, "");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].surface, "openai-embeddings");
  EXPECT_EQ((*first)[1].surface, "anthropic");
  EXPECT_GT((*first)[0].id, (*first)[1].id);
  // The first page held entries 5 and 4; paging below the id of 4 gives 3 and 2.
  auto older = list_history_rows(*conn, 2, "", 32 * 1024, (*first)[1].id);
  ASSERT_TRUE(older);
  ASSERT_EQ(older->size(), 2u);
  EXPECT_EQ((*older)[0].prompt, "prompt 3");
  EXPECT_EQ((*older)[1].prompt, "prompt 2");
  // The bound is strict and combines with the key: below entry 5, the odd ones are 3 and 1,
  // without 5 itself.
  auto odd_older = list_history_rows(*conn, 5, "odd", 32 * 1024, (*first)[0].id);
  ASSERT_TRUE(odd_older);
  ASSERT_EQ(odd_older->size(), 2u);
  EXPECT_EQ((*odd_older)[0].prompt, "prompt 3");
  EXPECT_EQ((*odd_older)[1].prompt, "prompt 1");
  auto more = history_has_older(*conn, (*older)[1].id);
  ASSERT_TRUE(more);
  EXPECT_TRUE(*more);
  // Only entry 1 is left below entry 2, and nothing is older than it.
  auto last = list_history_rows(*conn, 5, "", 32 * 1024, (*older)[1].id);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  auto none = history_has_older(*conn, (*last)[0].id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(PgHistory, EntriesRecordedWhileTheDatabaseIsAwayAreWrittenInOrderWhenItIsBack) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  const auto url = cluster->fresh_database();
  migrated(url);
  PgHistoryWriter writer({url, "gw0", 100'000, 10'000});
  // One entry is written before the cluster stops, so the writer has worked once and must then
  // recover from losing its database.
  ASSERT_TRUE(writer.record(entry(1)));
  ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
  ASSERT_TRUE(cluster->stop());
  // Recording must succeed with the database stopped, since it only queues; the short flush below
  // must then report that not everything was written.
  for (int i = 2; i <= 40; ++i) ASSERT_TRUE(writer.record(entry(i)));
  EXPECT_FALSE(writer.flush(std::chrono::milliseconds(200)));
  EXPECT_GE(writer.queued(), 1u);
  ASSERT_TRUE(cluster->start());
  ASSERT_TRUE(writer.flush(std::chrono::seconds(30))) << writer.last_error();
  auto conn = PgConnection::connect(url);
  ASSERT_TRUE(conn);
  auto rows = (*conn)->exec("SELECT prompt FROM qz_history ORDER BY id");
  ASSERT_TRUE(rows);
  // Exactly 40 rows means that none was lost and none written twice; sorted by id, row i must hold
  // prompt i + 1.
  ASSERT_EQ(rows->rows(), 40);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(rows->text(i, 0), "prompt " + std::to_string(i + 1));
}

}  // namespace
}  // namespace qz::gateway
