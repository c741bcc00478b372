// Waits through the clock: the system clock's are the condition variable's own, the manual
// clock's end exactly when a test moves the time to their deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "util/clock.hpp"
#include "util/stop_event.hpp"

using velarix::ManualClock;
using velarix::StopEvent;
using velarix::test::wait_until;

namespace {

// A wait on `event` through `clock` on a thread of its own.
std::future<bool> waiting(const StopEvent& event, const velarix::WallClock& clock, double seconds) {
  return std::async(std::launch::async, [&event, &clock, seconds] { return event.wait_for(seconds, clock); });
}

bool ready(std::future<bool>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

}  // namespace

TEST(ManualClock, AWaitEndsWhenTheTimeReachesItsDeadlineAndNotBefore) {
  ManualClock clock(1000.0);
  StopEvent event;
  auto result = waiting(event, clock, 5.0);
  ASSERT_EQ(clock.next_deadline(), 5.0);

  // Setting the time of day brings no deadline nearer.
  clock.set(1000.0 + 86400);
  clock.advance(4.5);
  EXPECT_EQ(clock.waits(), 1u);
  EXPECT_FALSE(ready(result));
  EXPECT_EQ(clock.now(), 1000.0 + 86400 + 4.5);

  clock.advance(0.5);
  EXPECT_FALSE(result.get());  // the deadline, not the event
  EXPECT_EQ(clock.steady(), 5.0);
  EXPECT_EQ(clock.waits(), 0u);

  // The event ends a wait without the time moving; one already set does not wait at all.
  auto second = waiting(event, clock, 60.0);
  ASSERT_TRUE(clock.next_deadline().has_value());
  event.set();
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(event.wait_for(60.0, clock));
  EXPECT_EQ(clock.steady(), 5.0);
  EXPECT_EQ(clock.waits(), 0u);

  // A deadline already past, or no time at all, answers at once.
  StopEvent unset;
  EXPECT_FALSE(unset.wait_until(4.0, clock));
  EXPECT_FALSE(unset.wait_for(0.0, clock));
  EXPECT_EQ(clock.waits(), 0u);
}

TEST(ManualClock, AdvanceWakesOnlyTheWaitsItReachesEachAtItsOwnDeadline) {
  ManualClock clock;
  StopEvent never;
  std::vector<std::future<bool>> waits;
  for (double seconds : {3.0, 1.0, 2.0, std::numeric_limits<double>::infinity()})
    waits.push_back(waiting(never, clock, seconds));
  ASSERT_TRUE(wait_until([&] { return clock.waits() == 3; }, 10));  // the endless one has no deadline

  EXPECT_EQ(clock.next_deadline(), 1.0);
  ASSERT_TRUE(clock.advance_to_next_deadline());
  EXPECT_EQ(clock.steady(), 1.0);
  EXPECT_FALSE(waits[1].get());
  EXPECT_EQ(clock.waits(), 2u);

  clock.advance(5.0);  // past both that are left
  EXPECT_FALSE(waits[0].get());
  EXPECT_FALSE(waits[2].get());
  EXPECT_EQ(clock.waits(), 0u);

  EXPECT_FALSE(ready(waits[3]));
  clock.advance(1e12);
  EXPECT_FALSE(ready(waits[3]));
  // Only the event ends it.
  never.set();
  EXPECT_TRUE(waits[3].get());
}

TEST(ManualClock, WaitsEndedByTheirConditionWhileTheTimeMovesLoseNoWakeUp) {
  // Each wait ends either by its condition or by its deadline, often both at once: the clock
  // must let every one of them go, and keep none behind.
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t ticket = 0;
  constexpr int THREADS = 4, WAITS = 500;
  std::atomic<int> finished{0};
  std::atomic<int> by_deadline{0}, by_condition{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < WAITS; ++i) {
        std::unique_lock lock(mutex);
        std::uint64_t seen = ticket;
        if (clock.wait_for(lock, cv, 0.001, [&] { return ticket != seen; }))
          ++by_condition;
        else
          ++by_deadline;
      }
      ++finished;
    });
  }
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; finished < THREADS && std::chrono::steady_clock::now() < guard; ++round) {
    if (round % 3 == 0) {
      {
        std::lock_guard lock(mutex);
        ++ticket;
      }
      cv.notify_all();
    }
    clock.advance(0.0005);
    std::this_thread::yield();
  }
  ASSERT_EQ(finished, THREADS) << "a wait was never let go";
  for (auto& t : threads) t.join();
  EXPECT_EQ(by_condition + by_deadline, THREADS * WAITS);
  EXPECT_GT(by_deadline, 0);
  EXPECT_GT(by_condition, 0);
  EXPECT_EQ(clock.waits(), 0u);
}

TEST(SystemClock, WaitsEndOnTheirConditionOrAtTheirDeadline) {
  const velarix::WallClock& clock = velarix::system_clock();
  StopEvent event;

  double t0 = clock.steady();
  EXPECT_FALSE(event.wait_for(0.05, clock));
  EXPECT_GE(clock.steady() - t0, 0.05);
  EXPECT_FALSE(event.wait_until(clock.steady() - 1.0, clock));

  // Set from another thread: a wait of an hour, and one without end, both end at once.
  for (double seconds : {3600.0, std::numeric_limits<double>::infinity()}) {
    StopEvent later;
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      later.set();
    });
    double before = clock.steady();
    EXPECT_TRUE(later.wait_for(seconds, clock)) << seconds;
    EXPECT_LT(clock.steady() - before, 30.0) << seconds;  // generous: a loaded machine
    setter.join();
  }
  EXPECT_GT(clock.now(), 1'600'000'000.0);
}
