/*
 * Runs a real listener against a test cluster and checks which notices reach it, across a commit,
 * a rollback and a server restart. The listener's thread records each callback in Seen under its
 * mutex, while the test thread waits there for the expected state. Each step waits for the one
 * before it, since notices are only heard once LISTEN is in force.
 */
#include "state/postgresql/change_notices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "state/postgresql/test_cluster.h"

namespace qz::gateway {
namespace {

// What a listener saw, awaited with a bound.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> notices;
  int reloads = 0, losses = 0;

  // The callbacks capture this, so a Seen must outlive its listener; the test declares it first
  // for that reason.
  ChangeListener::Callbacks callbacks() {
    return {[this](const std::string& what) { note([&] { notices.push_back(what); }); },
            [this] { note([&] { ++reloads; }); }, [this](const std::string&) { note([&] { ++losses; }); }};
  }
  template <typename F>
  void note(F f) {
    std::lock_guard lock(mutex);
    f();
    changed.notify_all();
  }
  // The predicate runs under the mutex and is checked again after each note(); false means the
  // bound passed without it holding.
  template <typename Pred>
  bool wait(Pred pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, [&] { return pred(*this); });
  }
};

TEST(ChangeNotices, AListenerHearsCommittedChangesOnlyAndReloadsAfterAReconnect) {
  QZ_REQUIRE_TEST_CLUSTER(cluster);
  const auto url = cluster->fresh_database();
  Seen seen;
  ChangeListener listener(url, seen.callbacks());
  ASSERT_TRUE(seen.wait([](Seen& s) { return s.reloads == 1; }));

  auto writer = PgConnection::connect(url);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->transaction([](PgConnection& c) { return publish_change(c, "providers"); }));
  // A change rolled back sends nothing.
  ASSERT_TRUE((*writer)->exec("BEGIN"));
  ASSERT_TRUE(publish_change(**writer, "rules"));
  ASSERT_TRUE((*writer)->exec("ROLLBACK"));
  // Outside a transaction this commits at once. It also marks the end: had "rules" been sent, it
  // would have arrived before "keys".
  ASSERT_TRUE(publish_change(**writer, "keys"));
  ASSERT_TRUE(seen.wait([](Seen& s) { return s.notices.size() >= 2; }));
  EXPECT_EQ(seen.notices, (std::vector<std::string>{"providers", "keys"}));

  // The server goes and comes back: the listener says so, and reloads
  // everything once it listens again, since notices in between are lost.
  ASSERT_TRUE(cluster->stop());
  // At least one, because each failed reconnection attempt reports a loss too.
  ASSERT_TRUE(seen.wait([](Seen& s) { return s.losses >= 1; }));
  ASSERT_TRUE(cluster->start());
  ASSERT_TRUE(seen.wait([](Seen& s) { return s.reloads == 2; }));
  // Holds without a wait, as run() sets connected_ before it calls reload_all.
  EXPECT_TRUE(listener.connected());
  auto again = PgConnection::connect(url);
  ASSERT_TRUE(again);
  ASSERT_TRUE(publish_change(**again, "settings"));
  ASSERT_TRUE(seen.wait([](Seen& s) { return s.notices.size() == 3; }));
  EXPECT_EQ(seen.notices.back(), "settings");
}

}  // namespace
}  // namespace qz::gateway
