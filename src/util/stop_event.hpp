#pragma once
// The flag every loop of the program waits on instead of sleeping, so that closing the
// window ends a pause at once.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "util/clock.hpp"

namespace velarix {

class StopEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      flag_.store(true);
    }
    cv_.notify_all();
  }
  bool is_set() const { return flag_.load(); }
  // For a flag used as a wake-up signal (a game's updates): the woken thread lowers it again.
  void clear() {
    std::lock_guard lock(mutex_);
    flag_.store(false);
  }

  // Sleeps up to `seconds` of `clock`; returns true when the event was set (at once or
  // meanwhile).
  bool wait_for(double seconds, const WallClock& clock = system_clock()) const {
    return wait_until(clock.steady() + seconds, clock);
  }
  // Sleeps until `clock`'s steady reading reaches `deadline`; the same answer.
  bool wait_until(double deadline, const WallClock& clock) const {
    std::unique_lock lock(mutex_);
    return clock.wait_until(lock, cv_, deadline, [this] { return flag_.load(); });
  }

 private:
  std::atomic<bool> flag_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
};

}  // namespace velarix
