/*
 * Exercises the SQLite chat history through its public calls and checks the outcome twice: through
 * the store's own lists, totals and usage sums, and through separate SQLite connections that see
 * only what is committed. Every test gets its own temporary directory, and opening a store again
 * on that directory stands for a restart. The store writes on another thread, so a test that looks
 * at the file first calls flush(), destroys the store or waits for a callback, while lists and
 * totals must be right without that. Expected figures are worked out by hand from the recorded
 * entries, so changing an entry means recomputing them.
 */
#include "state/sqlite/history_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/utc_time.h"

namespace qz::gateway {
namespace {

namespace fs = std::filesystem;

// Holds one directory per test. Tests keep their stores in local variables, which are destroyed
// before TearDown() runs, so the database is closed by the time its directory is removed.
class HistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the six X characters in place, so it needs a writable string; dir_ is
    // taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "history-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Gives null after noting the failure, because a fatal ASSERT cannot be used in a function that
  // returns a value. Callers therefore check the pointer before using it.
  std::unique_ptr<HistoryStore> open(std::size_t retention = 100'000, std::size_t capacity = 10'000) {
    auto result = HistoryStore::open({dir_ / "history.db", retention, capacity});
    if (!result) {
      ADD_FAILURE() << result.error().message;
      return nullptr;
    }
    return std::move(*result);
  }

  // Success and failure fill different fields: a failed entry has an error but no route rule or
  // response. The timestamp, key, surface and token counts stay unset for tests to fill in. Tests
  // with byte budgets rely on the exact texts built here.
  static HistoryEntry entry(const std::string& prompt, bool success, std::int64_t latency) {
    HistoryEntry e;
    e.provider = "ollama";
    e.model = "llama3";
    e.route_rule = success ? "code" : "";
    e.latency_ms = latency;
    e.success = success;
    e.prompt = prompt;
    e.response = success ? "answer to " + prompt : "";
    e.error = success ? "" : "upstream answered HTTP 500";
    return e;
  }

  // The table as the first release made it, with `rows` inserted.
  void write_first_release_table(const std::string& rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "history.db").c_str(), &db), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE history (id INTEGER PRIMARY KEY, timestamp TEXT NOT NULL, provider TEXT NOT NULL,"
        " model TEXT NOT NULL, route_rule TEXT NOT NULL, latency_ms INTEGER NOT NULL,"
        " success INTEGER NOT NULL, prompt TEXT NOT NULL, response TEXT NOT NULL, error TEXT NOT NULL);" +
        rows;
    // An EXPECT rather than an ASSERT, so that the connection is closed even when the statement
    // fails.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // Counts straight from the table, to hold the kept totals against.
  std::int64_t rows_in_table() {
    // A connection of its own sees only committed rows, never entries still queued in the store.
    // Call flush() first when the count has to include them.
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir_ / "history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM history", -1, &st, nullptr);
    sqlite3_step(st);
    const auto n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  fs::path dir_;
};

TEST_F(HistoryStoreTest, RecordsListNewestFirstAndKeepTotals) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->record(entry("one", true, 100)));
  EXPECT_TRUE(store->record(entry("two", false, 51)));
  // Quotes, a semicolon and a comment mark would change the statement if the text were pasted into
  // SQL. It has to come back unchanged, and the later count shows the table still exists.
  EXPECT_TRUE(store->record(entry("three; DROP TABLE history; --'", true, 200)));

  // Visible at once, written or not.
  auto listed = store->list(50);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].prompt, "three; DROP TABLE history; --'");
  EXPECT_EQ(listed[2].prompt, "one");
  EXPECT_EQ(listed[1].error, "upstream answered HTTP 500");
  EXPECT_FALSE(listed[1].success);
  EXPECT_EQ(listed[0].route_rule, "code");
  // The entry was recorded without a timestamp, so its value depends on the clock; only the form
  // can be checked, 24 characters ending in Z.
  EXPECT_EQ(listed[0].timestamp.size(), std::string("2024-05-01T12:00:00.123Z").size());
  EXPECT_EQ(listed[0].timestamp.back(), 'Z');
  EXPECT_EQ(store->list(2).size(), 2u);
  EXPECT_EQ(store->list(2)[0].prompt, listed[0].prompt);

  const auto s = store->stats();
  EXPECT_EQ(s.total_chats, 3);
  EXPECT_EQ(s.successful_chats, 2);
  EXPECT_EQ(s.failed_chats, 1);
  // 2 of 3 is 66.666..., given as a percentage rounded to one decimal.
  EXPECT_DOUBLE_EQ(s.success_rate, 66.7);
  EXPECT_EQ(s.average_latency_ms, 117);  // 351 / 3

  store->flush();
  EXPECT_EQ(rows_in_table(), 3);
  // The same three entries now come from the table. A larger number would mean that an entry was
  // listed both as queued and as written.
  EXPECT_EQ(store->list(50).size(), 3u);
}

TEST_F(HistoryStoreTest, ListGivesPreviewsOfLongTextsAndStopsAtItsBudget) {
  auto store = open();
  ASSERT_TRUE(store);
  auto long_one = entry("short prompt", true, 1);
  // 61 characters in 62 bytes. The é is character 31 and takes bytes 31 and 32, so a preview
  // counted in bytes would split it.
  long_one.response = std::string(30, 'x') + "\xc3\xa9" + std::string(30, 'y');  // an é on the cut
  store->record(long_one);
  store->record(entry("newest", true, 1));
  // The newest entry's prompt and response take 6 + 16 = 22 bytes, still under 40. The second adds
  // 12 for its prompt and 32 for its cut response, which passes the budget, yet it is included.
  const HistoryListBounds bounds{/*preview_chars=*/31, /*budget_bytes=*/40};
  // Both before and after the rows are written: the same previews.
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "written" : "queued");
    // Without the flush the writer may or may not have caught up, so the first pass accepts either
    // source; the second is sure to read the table.
    if (written) store->flush();
    auto listed = store->list(10, bounds);
    ASSERT_EQ(listed.size(), 2u);  // the second entry passes the budget, so the list ends with it
    EXPECT_EQ(listed[0].prompt, "newest");
    EXPECT_FALSE(listed[0].response_cut);
    EXPECT_EQ(listed[1].response, std::string(30, 'x') + "\xc3\xa9");
    EXPECT_TRUE(listed[1].response_cut);
    EXPECT_FALSE(listed[1].prompt_cut);
    // Prompt and response of this one take 5 + 15 = 20 bytes, and "newest" brings that to 42, past
    // 40. The list ends there and the long entry is not reached.
    store->record(entry("third", true, 1));
    EXPECT_EQ(store->list(10, bounds).size(), 2u) << "an entry past the budget is left out";
    // Puts back the two starting entries, so that the next pass meets the same state without
    // "third".
    store->clear({});
    store->record(long_one);
    store->record(entry("newest", true, 1));
  }
}

TEST_F(HistoryStoreTest, SurvivesARestartWithItsTotals) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    // Entries 0, 4 and 8 fail, leaving 7 successes. The latencies 0, 10, ... 90 add up to 450, an
    // average of 45.
    for (int i = 0; i < 10; ++i) store->record(entry("p" + std::to_string(i), i % 4 != 0, 10 * i));
  }  // closing writes what is queued
  auto store = open();
  ASSERT_TRUE(store);
  const auto s = store->stats();
  EXPECT_EQ(s.total_chats, 10);
  EXPECT_EQ(s.successful_chats, 7);
  EXPECT_EQ(s.average_latency_ms, 45);
  EXPECT_EQ(store->list(1)[0].prompt, "p9");
  // Ids must carry on above those already stored; otherwise this entry would clash with an old row
  // or not be listed first.
  store->record(entry("after", true, 1));
  EXPECT_EQ(store->list(1)[0].prompt, "after");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "history.db").c_str(), &st), 0);
  // Chats are private text, so only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryStoreTest, TokenCountsAreKeptAndAddedUp) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    auto counted = entry("counted", true, 10);
    counted.prompt_tokens = 12;
    counted.completion_tokens = 5;
    store->record(counted);
    // An entry without counts stays without them, which is not the same as zero, and adds nothing
    // to the sums.
    store->record(entry("uncounted", true, 10));
    const auto listed = store->list(2);
    EXPECT_FALSE(listed[0].prompt_tokens.has_value());
    EXPECT_EQ(listed[1].prompt_tokens, 12);
    EXPECT_EQ(listed[1].completion_tokens, 5);
    EXPECT_EQ(store->stats().total_prompt_tokens, 12);
    EXPECT_EQ(store->stats().total_completion_tokens, 5);
  }
  auto store = open();  // totals come back from the table
  ASSERT_TRUE(store);
  EXPECT_EQ(store->stats().total_prompt_tokens, 12);
  EXPECT_EQ(store->stats().total_completion_tokens, 5);
  // The newest row is the uncounted one: its missing count has to survive the trip through the
  // file as missing.
  EXPECT_FALSE(store->list(1)[0].completion_tokens.has_value());
  store->clear({});
  EXPECT_EQ(store->stats().total_prompt_tokens, 0);
}

TEST_F(HistoryStoreTest, ADatabaseWithoutTokenColumnsGainsThemAndKeepsItsRows) {
  write_first_release_table(
      "INSERT INTO history VALUES (1, '2024-05-01T12:00:00.000Z', 'ollama', 'llama3', '', 40, 1,"
      " 'old prompt', 'old answer', '');");
  for (int round = 0; round < 2; ++round) {  // a second open finds the columns in place
    auto store = open();
    ASSERT_TRUE(store);
    const auto listed = store->list(50);
    // Round 0 sees only the old row; round 1 also sees the entry recorded in round 0, hence 1 +
    // round.
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(1 + round));
    EXPECT_EQ(listed.back().prompt, "old prompt");
    EXPECT_FALSE(listed.back().prompt_tokens.has_value());
    if (round == 0) {
      auto e = entry("new", true, 1);
      e.prompt_tokens = 3;
      e.completion_tokens = 4;
      store->record(e);
    }
    EXPECT_EQ(store->stats().total_chats, 2);
    EXPECT_EQ(store->stats().total_prompt_tokens, 3);
    // The old row's time comes from its timestamp, so usage finds it.
    const std::int64_t old_ms = *iso8601_utc_ms("2024-05-01T12:00:00.000Z");
    // One bucket of an hour, placed at the old row's time. The new entry is stamped with the
    // present and falls outside it, so exactly one request is expected although the store holds
    // two.
    auto report = store->usage({usage_window(old_ms, 3'600'000, 1)});
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->totals.requests, 1);
    EXPECT_EQ(store->list(50).back().surface, "");
  }
}

TEST_F(HistoryStoreTest, AnOldRowWithAnUnreadableTimestampStillOpensAndStaysOutOfUsage) {
  write_first_release_table(
      "INSERT INTO history VALUES (1, 'not a time', 'ollama', 'llama3', '', 40, 1, 'odd', '', '');");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->list(10).size(), 1u);
  const std::int64_t now_ms = *iso8601_utc_ms(iso8601_utc_now());
  // Thirty buckets of one day up to now. The row is listed but must not be counted as recent
  // merely because its time cannot be read.
  auto report = store->usage({usage_window(now_ms, 86'400'000, 30)});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->totals.requests, 0);
}

TEST_F(HistoryStoreTest, IdsRiseAndBeforePagesBackwardsAcrossQueuedAndWrittenRows) {
  auto store = open();
  ASSERT_TRUE(store);
  for (int i = 0; i < 5; ++i) store->record(entry("p" + std::to_string(i), true, 1));
  store->flush();
  for (int i = 5; i < 8; ++i) store->record(entry("p" + std::to_string(i), true, 1));  // some still queued
  const auto first = store->list(3);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].prompt, "p7");
  EXPECT_GT(first[0].id, first[1].id);
  std::vector<std::string> seen;
  std::optional<std::int64_t> before;
  // Eight entries in pages of three need three passes: 3, 3 and 2. The limit of ten only keeps a
  // paging error from looping forever.
  for (int page = 0; page < 10; ++page) {
    const auto listed = store->list(3, {}, before);
    for (const auto& e : listed) seen.push_back(e.prompt);
    if (listed.empty() || !store->has_older(listed.back().id)) break;
    // The bound is exclusive, so passing the last id seen neither repeats that entry nor skips the
    // next.
    before = listed.back().id;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"p7", "p6", "p5", "p4", "p3", "p2", "p1", "p0"}));
  // A bound above the newest id excludes nothing, so a full page comes back.
  EXPECT_TRUE(store->list(3, {}, first.back().id + 100).size() == 3u);
  // Ids start at 1 in a new database, so nothing lies below this bound.
  EXPECT_TRUE(store->list(3, {}, 1).empty());
}

TEST_F(HistoryStoreTest, UsageSumsQueuedAndWrittenRowsOfOneKeyOrAll) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::int64_t hour = 3'600'000;
  const std::int64_t base = *iso8601_utc_ms("2026-03-01T00:00:00Z");
  // Records an entry at a chosen millisecond. Setting the timestamp here lets the cases sit
  // exactly on the edges of the window and its buckets.
  const auto at = [&](std::int64_t ms, const std::string& key, const std::string& surface, bool ok) {
    auto e = entry("x", ok, 10);
    e.timestamp = iso8601_utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
    e.access_key = key;
    e.surface = surface;
    e.prompt_tokens = 2;
    store->record(e);
  };
  at(base - 1, "ci", "openai", true);  // before the window
  at(base, "ci", "openai", true);
  // The last millisecond of the first bucket. Buckets include their start and exclude their end,
  // so one millisecond later, as in the queued entry below, belongs to the second.
  at(base + hour - 1, "local", "panel", false);
  store->flush();
  at(base + hour, "ci", "ollama-embeddings", true);  // queued
  const UsageWindow window{base, base + 2 * hour, hour};

  struct Case {
    UsageGroupBy by;
    std::optional<std::string> key;
    std::vector<std::pair<std::string, std::int64_t>> groups;  // name, requests
  };
  // Groups are compared in order, so the series must come sorted by name. Without grouping there
  // is one series called "all", even when no row matches the key.
  const Case cases[] = {
      {UsageGroupBy::none, std::nullopt, {{"all", 3}}},
      {UsageGroupBy::key, std::nullopt, {{"ci", 2}, {"local", 1}}},
      {UsageGroupBy::surface, std::nullopt, {{"ollama-embeddings", 1}, {"openai", 1}, {"panel", 1}}},
      {UsageGroupBy::model, std::nullopt, {{"ollama/llama3", 3}}},
      {UsageGroupBy::none, "ci", {{"all", 2}}},
      {UsageGroupBy::none, "nobody", {{"all", 0}}},
      {UsageGroupBy::key, "nobody", {}},  // grouped, no rows: no series
  };
  for (const auto& c : cases) {
    auto report = store->usage({window, c.by, c.key});
    ASSERT_TRUE(report) << report.error().message;
    std::vector<std::pair<std::string, std::int64_t>> groups;
    for (const auto& s : report->series) {
      std::int64_t n = 0;
      for (const auto& b : s.buckets) n += b.requests;
      groups.emplace_back(s.group, n);
    }
    EXPECT_EQ(groups, c.groups) << static_cast<int>(c.by) << " " << c.key.value_or("-");
  }
  auto all = store->usage({window});
  ASSERT_TRUE(all);
  // The first hour holds the entry at base and the failed one a millisecond before the hour ends.
  // The entry before base is left out of every sum.
  EXPECT_EQ(all->series[0].buckets[0].requests, 2);
  EXPECT_EQ(all->series[0].buckets[0].failures, 1);
  EXPECT_EQ(all->series[0].buckets[1].requests, 1);
  EXPECT_EQ(all->totals.prompt_tokens, 6);

  // The same through the reader thread.
  std::promise<Result<UsageReport>> answered;
  // The callback runs on the store's reader thread; get() below blocks until it has delivered the
  // report.
  ASSERT_TRUE(store->usage_async({window}, [&](Result<UsageReport> r) { answered.set_value(std::move(r)); }));
  auto later = answered.get_future().get();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->totals.requests, 3);
}

TEST_F(HistoryStoreTest, TheUsageQueryReadsOnlyTheTimeIndex) {
  auto store = open();
  ASSERT_TRUE(store);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ / "history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // EXPLAIN QUERY PLAN describes the query without running it, so its parameters need no values.
  // The store was opened first so that the table and index exist.
  const std::string sql = std::string("EXPLAIN QUERY PLAN ") + kHistoryUsageSql;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string plan;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Column 3 of each plan row is the readable description of that step.
    plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    plan += "\n";
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  // A search of the time range in a covering index: no scan, no table row.
  EXPECT_NE(plan.find("SEARCH history USING COVERING INDEX history_time (at_ms>? AND at_ms<?)"),
            std::string::npos)
      << plan;
  EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
}

TEST_F(HistoryStoreTest, ClearEmptiesTableAndTotalsAtOnce) {
  auto store = open();
  ASSERT_TRUE(store);
  for (int i = 0; i < 20; ++i) store->record(entry("p", true, 5));
  // There is no flush before this, so some inserts may still be queued. The clear has to cover
  // those as well as the rows already written.
  store->clear({});
  EXPECT_TRUE(store->list(50).empty());
  EXPECT_EQ(store->stats().total_chats, 0);
  // With no chats the rate is defined as 0 rather than the result of dividing zero by zero.
  EXPECT_DOUBLE_EQ(store->stats().success_rate, 0);
  store->record(entry("new", false, 7));
  store->flush();
  // Only rows older than the clear go; the entry recorded after it must survive the removal.
  EXPECT_EQ(rows_in_table(), 1);
  ASSERT_EQ(store->list(50).size(), 1u);
  EXPECT_EQ(store->stats().total_chats, 1);
  // Closes the store first, so that the next one has to build its totals from the file.
  store.reset();
  EXPECT_EQ(open()->stats().total_chats, 1);
}

TEST_F(HistoryStoreTest, ClearTellsWhenTheRemovalIsOnDisk) {
  auto store = open();
  ASSERT_TRUE(store);
  for (int i = 0; i < 20; ++i) store->record(entry("p", true, 5));
  store->flush();
  std::promise<std::int64_t> rows_when_told;
  store->clear([&](Result<void> committed) {
    EXPECT_TRUE(committed.has_value());
    // Counted inside the callback through another connection: a call made before the commit would
    // still find the 20 rows here.
    rows_when_told.set_value(rows_in_table());
  });
  auto told = rows_when_told.get_future();
  // The time limit turns a callback that never comes into a failure instead of a hang.
  ASSERT_EQ(told.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(told.get(), 0);
}

TEST_F(HistoryStoreTest, TextWithNulIsKeptWhole) {
  auto store = open();
  ASSERT_TRUE(store);
  // The lengths are given because a plain literal would end at its first NUL: 6 + 1 + 5 = 12 bytes
  // here, and 1 + 6 + 1 + 2 = 10 for the response.
  auto e = entry(std::string("before\0after", 12), true, 1);
  e.response = std::string("\0answer\0\xc3\xa9", 10);
  e.error = std::string("err\0or", 6);
  store->record(e);
  store->flush();
  store.reset();  // read back from the file, not from what is queued
  store = open();
  const auto listed = store->list(10);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].prompt, e.prompt);
  EXPECT_EQ(listed[0].response, e.response);
  EXPECT_EQ(listed[0].error, e.error);
  EXPECT_FALSE(listed[0].prompt_cut);
  // A preview past a NUL counts characters, as for any text.
  const auto preview = store->list(10, {/*preview_chars=*/9, /*budget_bytes=*/1 << 20});
  EXPECT_EQ(preview[0].prompt, std::string("before\0af", 9));
  EXPECT_TRUE(preview[0].prompt_cut);
  EXPECT_EQ(preview[0].response, e.response);
  EXPECT_FALSE(preview[0].response_cut);
}

TEST_F(HistoryStoreTest, RetentionKeepsTheNewestAndTotalsFollow) {
  auto store = open(5);
  ASSERT_TRUE(store);
  // Entries 7 to 11 remain, all successes, with latencies adding up to 45 and so an average of 9.
  // Totals that were not reduced for removed rows would show 12 chats.
  for (int i = 0; i < 12; ++i) store->record(entry("p" + std::to_string(i), i >= 6, i));
  store->flush();
  EXPECT_EQ(rows_in_table(), 5);
  const auto listed = store->list(50);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed.front().prompt, "p11");
  EXPECT_EQ(listed.back().prompt, "p7");
  const auto s = store->stats();
  EXPECT_EQ(s.total_chats, 5);
  EXPECT_EQ(s.successful_chats, 5);
  EXPECT_EQ(s.average_latency_ms, 9);
}

// The writer keeps its statements between batches: one batch that fails
// (here on a row id taken behind its back) must leave them usable, and must
// not hold on to the failed entry's text.
TEST_F(HistoryStoreTest, ABatchAfterAFailedOneIsWritten) {
  auto store = open();
  ASSERT_TRUE(store);
  store->record(entry("p1", true, 1));
  store->flush();
  ASSERT_TRUE(store->last_error().empty()) << store->last_error();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "history.db").c_str(), &db), SQLITE_OK);
  // p1 took id 1, so the store will give p2 id 2. Occupying that id from outside makes the insert
  // of p2 break the primary key.
  ASSERT_EQ(
      sqlite3_exec(db,
                   "INSERT INTO history (id, timestamp, provider, model, route_rule, latency_ms, success, "
                   "prompt, response, error) VALUES (2, '', '', '', '', 0, 1, 'taken', '', '')",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  store->record(entry("p2", true, 2));
  store->flush();
  EXPECT_NE(store->last_error().find("UNIQUE"), std::string::npos) << store->last_error();

  store->record(entry("p3", true, 3));
  store->record(entry("p4", false, 4));
  store->flush();
  EXPECT_EQ(store->last_error(), "") << "a good write clears the error";
  // p1, the outside row, p3 and p4. The failed p2 is not tried again.
  EXPECT_EQ(rows_in_table(), 4);
  const auto listed = store->list(10);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].prompt, "p4");
  // p4 differs from p3 in its response and error, so a value left bound from an earlier insert
  // would show up here.
  EXPECT_EQ(listed[0].error, "upstream answered HTTP 500");
  EXPECT_EQ(listed[1].prompt, "p3");
  EXPECT_EQ(listed[1].response, "answer to p3");
  EXPECT_EQ(listed[2].prompt, "taken");
  // The totals cover p1, p3 and p4: the failed p2 is taken back out, and the outside row was never
  // counted by this store.
  EXPECT_EQ(store->stats().total_chats, 3);
}

TEST_F(HistoryStoreTest, AFullQueueDropsAndCountsInsteadOfBlocking) {
  auto store = open(100'000, 4);
  ASSERT_TRUE(store);
  int accepted = 0;
  // How many entries get through a queue of four depends on how fast the writer runs, so only the
  // sums are checked: every call is either accepted or counted as dropped.
  for (int i = 0; i < 1000; ++i) accepted += store->record(entry("p", true, 1)) ? 1 : 0;
  store->flush();
  EXPECT_EQ(static_cast<std::uint64_t>(accepted) + store->dropped(), 1000u);
  EXPECT_EQ(store->stats().total_chats, accepted);
  EXPECT_EQ(rows_in_table(), accepted);
}

TEST_F(HistoryStoreTest, ConcurrentWritersAndReadersAgree) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 250; ++i) {
        // The thread number and counter make each of the 4 x 250 prompts unique. Even counters
        // succeed, 125 per thread and 500 in all. The default queue of 10,000 is large enough that
        // nothing is dropped.
        store->record(entry(std::to_string(t) + ":" + std::to_string(i), i % 2 == 0, 3));
        if (i % 50 == 0) {
          const auto listed = store->list(1000);
          EXPECT_LE(listed.size(), 1000u);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read before the flush, while entries may be partly queued and partly written. The set below
  // shows that none is listed twice or lost in between.
  const auto listed = store->list(1000);
  EXPECT_EQ(listed.size(), 1000u);
  std::set<std::string> unique;
  for (const auto& e : listed) unique.insert(e.prompt);
  EXPECT_EQ(unique.size(), 1000u);
  store->flush();
  EXPECT_EQ(rows_in_table(), 1000);
  EXPECT_EQ(store->stats().total_chats, 1000);
  EXPECT_EQ(store->stats().successful_chats, 500);
}

TEST_F(HistoryStoreTest, AnUnusableLocationIsAClearError) {
  fs::create_directories(dir_ / "history.db");  // a directory where the file should be
  auto result = HistoryStore::open({dir_ / "history.db", 10, 10});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::unavailable);
  // The message has to name the path, so that whoever reads it knows which location to correct.
  EXPECT_NE(result.error().message.find("history.db"), std::string::npos) << result.error().message;
}

}  // namespace
}  // namespace qz::gateway
