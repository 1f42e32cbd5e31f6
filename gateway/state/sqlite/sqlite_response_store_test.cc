/*
 * Runs the store against a database file in a temporary folder. The fixture opens a store for each
 * test, and its helpers turn the callback interface into plain return values by waiting on a
 * future, so each step finishes before the next begins. Ages are made by passing a created_at in
 * the past, not by waiting.
 */
#include "state/sqlite/sqlite_response_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/test_temp_dir.h"

namespace qz::gateway {
namespace {

// The store's answer, waited for within a bound.
template <typename T, typename Call>
T answer(Call call) {
  std::promise<T> promise;
  auto got = promise.get_future();
  call([&promise](T value) { promise.set_value(std::move(value)); });
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function returns T.
  EXPECT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return got.get();
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SqliteResponseStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is given, so the retention is the default 30 days that the expiry test counts
    // on.
    auto opened = SqliteResponseStore::open({dir.path() / "history.db"});
    ASSERT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
  }
  bool save(const std::string& id, const std::string& key, const std::string& previous,
            std::int64_t created) {
    return answer<bool>([&](auto done) {
      store->save({id, key, previous, created, "[\"in " + id + "\"]", "{\"id\":\"" + id + "\"}"}, done);
    });
  }
  std::optional<StoredResponse> find(const std::string& id, const std::string& key) {
    return answer<std::optional<StoredResponse>>([&](auto done) { store->find(id, key, done); });
  }
  std::optional<std::vector<StoredResponse>> chain(const std::string& id, const std::string& key) {
    return answer<std::optional<std::vector<StoredResponse>>>(
        [&](auto done) { store->conversation(id, key, done); });
  }

  // Declared before the store, so it is destroyed after the store has closed its database.
  TempDir dir;
  std::unique_ptr<SqliteResponseStore> store;
};

TEST_F(SqliteResponseStoreTest, KeepsAResponseForTheKeyThatMadeIt) {
  ASSERT_TRUE(save("resp_1", "ci", "", now()));
  const auto found = find("resp_1", "ci");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->input_items, "[\"in resp_1\"]");
  EXPECT_EQ(found->response, "{\"id\":\"resp_1\"}");
  // Another key, or a local request without one, does not see it.
  EXPECT_FALSE(find("resp_1", "other"));
  // The empty key is compared like any other and is no wildcard.
  EXPECT_FALSE(find("resp_1", ""));
  EXPECT_FALSE(find("resp_2", "ci"));
}

TEST_F(SqliteResponseStoreTest, ReadsAConversationOldestFirst) {
  ASSERT_TRUE(save("resp_a", "", "", now()));
  ASSERT_TRUE(save("resp_b", "", "resp_a", now()));
  ASSERT_TRUE(save("resp_c", "", "resp_b", now()));
  const auto got = chain("resp_c", "");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, "resp_a");
  EXPECT_EQ((*got)[2].id, "resp_c");
  // A conversation with a response gone is gone too.
  EXPECT_TRUE(answer<bool>([&](auto done) { store->remove("resp_a", "", done); }));
  // resp_c and resp_b are still stored, but the walk back breaks at the missing resp_a.
  EXPECT_FALSE(chain("resp_c", ""));
  EXPECT_FALSE(answer<bool>([&](auto done) { store->remove("resp_a", "", done); }));
}

TEST_F(SqliteResponseStoreTest, ForgetsWhatIsOlderThanTheRetention) {
  // The save succeeds although the response is past 30 days, because the purge runs before the
  // insert. Reads hide it by their own cutoff.
  ASSERT_TRUE(save("resp_old", "", "", now() - 31 * 86'400));
  ASSERT_TRUE(save("resp_new", "", "", now() - 29 * 86'400));
  EXPECT_FALSE(find("resp_old", ""));
  EXPECT_TRUE(find("resp_new", ""));
  // No save follows, so the row of 29 days is still in the table and only the moved cutoff hides
  // it.
  store->set_retention_days(7);
  EXPECT_FALSE(find("resp_new", ""));
}

TEST_F(SqliteResponseStoreTest, KeepsResponsesAcrossARestart) {
  ASSERT_TRUE(save("resp_1", "", "", now()));
  // Destroying the store joins its thread and closes the connection before the same file is opened
  // again.
  store.reset();
  auto opened = SqliteResponseStore::open({dir.path() / "history.db"});
  ASSERT_TRUE(opened);
  store = std::move(*opened);
  EXPECT_TRUE(find("resp_1", ""));
}

}  // namespace
}  // namespace qz::gateway
