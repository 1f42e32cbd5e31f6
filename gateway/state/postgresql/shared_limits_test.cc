/*
 * Runs up to three SharedLimits instances against one fresh PostgreSQL database per test, to show
 * that a key's limits hold for the gateways together and not for each alone. Most tests call
 * admit_now, finish_now or renew_now on connections of their own. They judge the outcome by the
 * returned admissions and, where that is not enough, by reading qz_key_days or qz_stream_leases
 * directly. The racing cases go through admit_together, and the last test takes the asynchronous
 * route through a pool.
 */
#include "state/postgresql/shared_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "state/postgresql/schema.h"
#include "state/postgresql/test_cluster.h"

namespace qz::gateway {
namespace {

// Three gateways on one store: each has its pool and its limits.
struct Gateways {
  // The schema is migrated once on a short-lived connection before any pool or limits object
  // exists, so the three gateways start on finished tables. A failure is recorded with EXPECT,
  // since gtest's ASSERT macros return from the function and cannot be used in a constructor.
  explicit Gateways(const std::string& url, std::int64_t lease_ms = kLeaseMs) : url(url) {
    auto conn = PgConnection::connect(url);
    EXPECT_TRUE(conn);
    if (conn) {
      EXPECT_TRUE(migrate_schema(**conn));
    }
    for (int i = 0; i < 3; ++i) {
      // Each pool sits behind its own unique_ptr, so growing the vector does not move a pool
      // already handed to a SharedLimits.
      pools.push_back(std::make_unique<StorePool>(StorePool::Options{url, 2}));
      limits.push_back(std::make_unique<SharedLimits>(
          *pools.back(), SharedLimits::Options{"gw" + std::to_string(i), lease_ms, kLeaseRenewMs}));
    }
  }
  std::unique_ptr<PgConnection> connect() const {
    auto conn = PgConnection::connect(url);
    return conn ? std::move(*conn) : nullptr;
  }
  std::string url;
  std::vector<std::unique_ptr<StorePool>> pools;
  // Declared after pools, so the limits are destroyed before the pools they were built on.
  std::vector<std::unique_ptr<SharedLimits>> limits;
};

// `count` admissions at once, spread over the gateways, each on its own
// connection so that they really race in the database.
std::vector<SharedAdmission> admit_together(Gateways& gw, const KeyLimitsView& key, bool stream, int count,
                                            std::int64_t reserve = 0) {
  // Connections are opened before any thread starts, so the time taken to connect does not spread
  // the admissions out.
  std::vector<std::unique_ptr<PgConnection>> conns;
  for (int i = 0; i < count; ++i) conns.push_back(gw.connect());
  // Sized up front: each thread writes only its own element, so no lock is needed and nothing
  // reallocates. A call that fails leaves its element default-constructed.
  std::vector<SharedAdmission> out(static_cast<std::size_t>(count));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      // A start gate: each thread spins until all `count` have arrived, and then they call
      // admit_now nearly together.
      ++ready;
      while (ready.load() < count) std::this_thread::yield();
      // i % 3 deals the calls out evenly: 30 calls put 10 on each gateway. Were each gateway
      // counting alone with a limit of 10, all 30 would pass.
      auto a = gw.limits[static_cast<std::size_t>(i % 3)]->admit_now(*conns[static_cast<std::size_t>(i)], key,
                                                                     stream, reserve);
      EXPECT_TRUE(a) << (a ? "" : a.error().message);
      if (a) out[static_cast<std::size_t>(i)] = *a;
    });
  }
  // The threads hold references to ready, conns and out, so they must be joined before this
  // function returns.
  for (auto& t : threads) t.join();
  return out;
}

int admitted(const std::vector<SharedAdmission>& all) {
  int n = 0;
  for (const auto& a : all) n += a.allowed ? 1 : 0;
  return n;
}

TEST(SharedLimits, RpmAdmitsExactlyItsLimitAcrossGateways) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  Gateways gw(cluster->fresh_database());
  // The fields are positional: key name, rpm, tpd, max_streams. A nullopt leaves that limit out of
  // the test.
  const KeyLimitsView key{"team", 10, std::nullopt, std::nullopt};
  auto all = admit_together(gw, key, false, 30);
  EXPECT_EQ(admitted(all), 10);
  for (const auto& a : all) {
    if (a.allowed) continue;
    EXPECT_EQ(a.limit, "rpm");
    EXPECT_EQ(a.message, "Access key \"team\" reached its limit of 10 requests per minute (rpm).");
    // The wait lies within the one-minute window and is at least 1, so a client is never told to
    // retry after zero seconds.
    EXPECT_GE(a.retry_after_seconds, 1);
    EXPECT_LE(a.retry_after_seconds, 60);
  }
  // Only admitted requests count in the key's usage.
  auto conn = gw.connect();
  // 30 calls were made and 20 refused; a refusal that still counted would push this above 10.
  auto usage = conn->exec("SELECT requests FROM qz_key_days WHERE key_name = 'team'");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->int64(0, 0), 10);
  // Another key has a window of its own.
  auto other = admit_together(gw, {"other", 10, std::nullopt, std::nullopt}, false, 3);
  EXPECT_EQ(admitted(other), 3);
}

TEST(SharedLimits, MaxStreamsHoldsAcrossGatewaysAndAnEndedStreamFreesItsSlot) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  Gateways gw(cluster->fresh_database());
  const KeyLimitsView key{"streams", std::nullopt, std::nullopt, 2};
  auto all = admit_together(gw, key, true, 12);
  // ASSERT rather than EXPECT, because the steps below need exactly two held slots to give
  // meaningful numbers.
  ASSERT_EQ(admitted(all), 2);
  for (const auto& a : all) {
    if (!a.allowed) {
      EXPECT_EQ(a.limit, "max_streams");
    }
  }
  // A request that is not a stream takes no slot.
  auto whole = admit_together(gw, key, false, 3);
  EXPECT_EQ(admitted(whole), 3);

  auto conn = gw.connect();
  for (const auto& a : all) {
    if (a.allowed) {
      // Only one of the two streams is finished. It may have been admitted through any gateway,
      // yet it is ended through gateway 0, so the slot must be found by the admission's data in
      // the database and not in one gateway's memory.
      ASSERT_TRUE(gw.limits[0]->finish_now(*conn, "streams", a, 1, 1, false));
      break;
    }
  }
  // Two slots, one still held and one freed: of five new streams exactly one fits.
  EXPECT_EQ(admitted(admit_together(gw, key, true, 5)), 1);
}

TEST(SharedLimits, ALeaseNotRenewedLapsesAndARenewedOneHolds) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  // A lease of 1000 ms keeps the wait for its lapse short.
  Gateways gw(cluster->fresh_database(), 1000);
  const KeyLimitsView key{"lease", std::nullopt, std::nullopt, 1};
  auto conn = gw.connect();
  auto held = gw.limits[0]->admit_now(*conn, key, true, 0);
  ASSERT_TRUE(held && held->allowed);

  // Renewing moves the lease's expiry forward.
  auto expiry = [&] {
    // leases is a JSON object keyed by lease id, with the expiry as its value. The helper gives -1
    // when the query fails or the row or lease is missing, so a lease lost by renewing would fail
    // the comparison with `first`.
    auto r = conn->exec("SELECT (leases ->> $1)::bigint FROM qz_stream_leases WHERE key_name = 'lease'",
                        PgParams().add(held->lease));
    return r && r->rows() && !r->is_null(0, 0) ? r->int64(0, 0) : -1;
  };
  const auto first = expiry();
  auto renewed = gw.limits[0]->renew_now(*conn);
  ASSERT_TRUE(renewed);
  // renew_now reports how many leases it renewed; this gateway holds one.
  EXPECT_EQ(*renewed, 1);
  // Equality is allowed, since admission and renewal may come so close together that the expiry
  // does not differ.
  EXPECT_GE(expiry(), first);

  // The holder dies: nobody renews, and the slot comes back once the lease
  // lapses (bounded wait, not a fixed one).
  gw.limits[0].reset();
  // Destroying the holder does not release its slot at once: the lease was renewed moments ago and
  // still counts against the limit of 1.
  EXPECT_FALSE(gw.limits[1]->admit_now(*conn, key, true, 0)->allowed);
  // Ten seconds is ample for a 1000 ms lease. Polling every 50 ms ends the test soon after the
  // lapse, and a slow machine does not make it fail early.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool taken = false;
  while (!taken && std::chrono::steady_clock::now() < deadline) {
    auto again = gw.limits[1]->admit_now(*conn, key, true, 0);
    ASSERT_TRUE(again);
    taken = again->allowed;
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(taken);
}

TEST(SharedLimits, TpdReservesAtAdmissionAndSettlesWithTheReportedUsage) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  Gateways gw(cluster->fresh_database());
  const KeyLimitsView key{"budget", std::nullopt, 100, std::nullopt};
  auto conn = gw.connect();
  auto& limits = *gw.limits[0];
  // Admission asks whether the tokens used and reserved so far are below the limit, not whether
  // the new reservation fits too. The first call sees 0 and the second 60, both below 100, so both
  // pass and 120 end up reserved.
  auto a = limits.admit_now(*conn, key, false, 60);
  auto b = limits.admit_now(*conn, key, false, 60);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->allowed);
  EXPECT_TRUE(b->allowed);  // 60 reserved is below 100
  auto c = limits.admit_now(*conn, key, false, 60);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->allowed);  // 120 reserved
  EXPECT_EQ(c->limit, "tpd");
  EXPECT_EQ(c->message,
            "Access key \"budget\" has used its 100 tokens for today (tpd); the budget renews at 00:00 UTC.");
  EXPECT_GE(c->retry_after_seconds, 1);
  EXPECT_LE(c->retry_after_seconds, 86'400);

  // a used 10 of its 60: 10 used + 60 reserved leaves room again.
  ASSERT_TRUE(limits.finish_now(*conn, "budget", *a, 4, 6, false));
  // The count stands at 10 + 60 = 70 before this call, below 100, so it passes although its own 60
  // takes the sum to 130.
  auto d = limits.admit_now(*conn, key, false, 60);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->allowed);
  ASSERT_TRUE(limits.finish_now(*conn, "budget", *b, 50, 40, true));
  // Negative counts add no tokens to the usage, but the reservation of 60 must still be released.
  ASSERT_TRUE(limits.finish_now(*conn, "budget", *d, -1, -1, false));  // usage unknown
  auto row = conn->exec(
      "SELECT requests, prompt_tokens, completion_tokens, failures, reserved_tokens FROM qz_key_days "
      "WHERE key_name = 'budget'");
  ASSERT_TRUE(row);
  // a, b and d count as requests, the refused c does not. Prompt tokens are 4 + 50 = 54 and
  // completion tokens 6 + 40 = 46; only b was finished as a failure, and no reservation is left.
  EXPECT_EQ(row->int64(0, 0), 3);
  EXPECT_EQ(row->int64(0, 1), 54);
  EXPECT_EQ(row->int64(0, 2), 46);
  EXPECT_EQ(row->int64(0, 3), 1);
  EXPECT_EQ(row->int64(0, 4), 0);
}

TEST(SharedLimits, ALaterRefusalGivesBackWhatEarlierChecksTook) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  Gateways gw(cluster->fresh_database());
  // rpm 5, tpd 1000 and one stream. The five admissions reserve 500 tokens in all, so tpd never
  // causes a refusal here.
  const KeyLimitsView key{"both", 5, 1000, 1};
  auto conn = gw.connect();
  auto& limits = *gw.limits[0];
  auto stream = limits.admit_now(*conn, key, true, 100);
  ASSERT_TRUE(stream && stream->allowed);
  for (int i = 0; i < 3; ++i) {
    auto refused = limits.admit_now(*conn, key, true, 100);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->limit, "max_streams");
  }
  // The refused streams took neither rpm nor tokens: four more fit the rpm.
  EXPECT_EQ(admitted(admit_together(gw, key, false, 8, 100)), 4);
  auto row = conn->exec("SELECT requests, reserved_tokens FROM qz_key_days WHERE key_name = 'both'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->int64(0, 0), 5);
  EXPECT_EQ(row->int64(0, 1), 500);
}

TEST(SharedLimits, AdmissionThroughThePoolAnswersByCallback) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  Gateways gw(cluster->fresh_database());
  std::promise<Result<SharedAdmission>> answered;
  // Unlike admit_now, admit is given no connection: the work runs on the gateway's pool and the
  // answer comes through the callback.
  gw.limits[2]->admit({"async", 1, std::nullopt, std::nullopt}, false, 0,
                      [&](Result<SharedAdmission> a) { answered.set_value(std::move(a)); });
  // Taking the future after the call is fine, as the promise keeps a value that was set earlier.
  auto future = answered.get_future();
  // The bounded wait turns a callback that never comes into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto a = future.get();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->allowed);
}

}  // namespace
}  // namespace qz::gateway
