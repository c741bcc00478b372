/*
 * Runs KeyedExecutor on real threads and checks three promises: tasks of one key run singly and in
 * posting order while other keys overlap, full queues refuse a post, and workers without work go
 * away. Tasks finish on other threads, so the tests poll with wait_until before they judge a
 * count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "server/keyed_executor.hpp"
#include "support/test_support.hpp"

using velarix::server::KeyedExecutor;
using velarix::test::wait_until;
using velarix::test::Hold;

TEST(KeyedExecutor, SameKeyRunsInOrderOneAtATimeOtherKeysInParallel) {
  KeyedExecutor executor;
  std::mutex mutex;
  std::map<std::string, std::vector<int>> order;
  std::map<std::string, int> running;
  std::atomic<int> overlaps{0}, max_parallel{0}, now_parallel{0};
  for (int i = 0; i < 300; ++i) {
    // Five keys with 60 tasks each; k2 must record 2, 7, 12 and so on, so a rising sequence proves
    // posting order.
    std::string key = "k" + std::to_string(i % 5);
    ASSERT_TRUE(executor.post(key, [&, key, i] {
      {
        // Released before the sleep: held through it, this lock would serialise the tasks and
        // max_parallel could never pass 1.
        std::lock_guard lock(mutex);
        if (running[key]++ > 0) ++overlaps;
      }
      int p = ++now_parallel;
      int seen = max_parallel.load();
      // Raises the maximum without a lock; a failed exchange reloads seen, and the loop ends once
      // another task has stored p or more.
      while (p > seen && !max_parallel.compare_exchange_weak(seen, p)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 500));
      --now_parallel;
      std::lock_guard lock(mutex);
      --running[key];
      order[key].push_back(i);
    }));
  }
  ASSERT_TRUE(wait_until([&] { return executor.pending() == 0 && now_parallel == 0; }, 20));
  // The wait above is not enough: a task lowers now_parallel before it records itself in order, so
  // the recorded entries are counted too.
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (auto& [k, v] : order) n += v.size();
        return n == 300;
      },
      20));
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(max_parallel, 1);
  for (auto& [key, seq] : order)
    for (std::size_t j = 1; j < seq.size(); ++j) EXPECT_LT(seq[j - 1], seq[j]) << key;
}

TEST(KeyedExecutor, BoundsRefuseInsteadOfGrowing) {
  KeyedExecutor::Limits limits;
  limits.max_pending = 5;
  limits.max_pending_per_key = 3;
  KeyedExecutor executor(limits);
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  auto blocked = [&] {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return go; });
  };
  ASSERT_TRUE(executor.post("a", blocked));  // runs and holds key a
  // A running task no longer counts as pending. Without this wait it could still take one of key
  // a's three places.
  ASSERT_TRUE(wait_until([&] { return executor.pending() == 0; }, 5));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(executor.post("a", [] {}));
  EXPECT_FALSE(executor.post("a", [] {}));  // per-key bound
  ASSERT_TRUE(executor.post("c", blocked));  // runs and holds key c
  // Only a's three waiting tasks remain, so two more for c make five. Key b has none waiting, so
  // its refusal can only come from the total bound.
  ASSERT_TRUE(wait_until([&] { return executor.pending() == 3; }, 5));
  EXPECT_TRUE(executor.post("c", [] {}));
  EXPECT_TRUE(executor.post("c", [] {}));
  EXPECT_FALSE(executor.post("b", [] {}));  // total bound: 5 waiting
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_until([&] { return executor.pending() == 0; }, 5));
  // A refusal does not last: once the queue drains, the same key is accepted until shutdown.
  EXPECT_TRUE(executor.post("b", [] {}));
  executor.shutdown();
  EXPECT_FALSE(executor.post("b", [] {}));
}

TEST(KeyedExecutor, IdleWorkersRetire) {
  KeyedExecutor::Limits limits;
  limits.idle_retire = std::chrono::milliseconds(50);
  KeyedExecutor executor(limits);
  Hold busy;
  for (int i = 0; i < 8; ++i) executor.post(std::to_string(i), busy.waiter());
  // All eight keys at once: each needs a worker of its own.
  ASSERT_TRUE(wait_until([&] { return busy.arrived() == 8; }, 5));
  EXPECT_GT(executor.threads(), 1u);
  busy.release();
  // Zero, not one: no worker is kept in reserve.
  EXPECT_TRUE(wait_until([&] { return executor.threads() == 0; }, 5));
}
