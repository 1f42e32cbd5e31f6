#include "worker_pool.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qz::bridge {
namespace {

TEST(WorkerPool, WorkRunsOffTheMainThreadAndRepliesOnTheMainContext) {
  const auto main_thread = std::this_thread::get_id();
  std::thread::id work_thread, reply_thread;
  std::vector<int> replies;
  for (int i = 0; i < 3; ++i) {
    RunOnWorker(
        [&, i] {
          work_thread = std::this_thread::get_id();
          return Outcome::Resolve(i);
        },
        [&](Outcome out) {
          reply_thread = std::this_thread::get_id();
          replies.push_back(out.value.get<int>());
        });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (replies.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
  }
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_NE(work_thread, main_thread);
  EXPECT_EQ(reply_thread, main_thread);
}

}  // namespace
}  // namespace qz::bridge
