/*
 * Any thread may add a callback or ask to quit; each such call changes the shared state under the
 * mutex, then wakes the loop. The thread inside run_until takes due callbacks out one at a time
 * and calls them. What is still queued when a run ends stays for the next.
 */
#include "app/headless_host.hpp"

namespace velarix {

void HeadlessHost::schedule(Clock::time_point due, std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(std::make_pair(due, sequence_++), std::move(fn));
  }
  cv_.notify_all();
}

void HeadlessHost::call_later(int ms, std::function<void()> fn) {
  schedule(Clock::now() + std::chrono::milliseconds(ms), std::move(fn));
}

void HeadlessHost::post(std::function<void()> fn) { schedule(Clock::now(), std::move(fn)); }

// Called before a run starts, it makes that run return at once, with no callback called.
void HeadlessHost::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
}

void HeadlessHost::run() { run_until(Clock::time_point::max()); }

void HeadlessHost::run_for(double seconds) {
  run_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

void HeadlessHost::run_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    auto now = Clock::now();
    if (now >= deadline) break;
    if (!timers_.empty() && timers_.begin()->first.first <= now) {
      auto fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      // Unlocked during the call, so the callback may itself post, schedule or quit without
      // deadlock.
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    auto wake = timers_.empty() ? deadline : std::min(deadline, timers_.begin()->first.first);
    // No deadline and no timers: an untimed wait, since converting the farthest time point to
    // another clock could overflow.
    if (wake == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, wake);
    }
  }
  quit_ = false;  // quit ends the current run only
}

}  // namespace velarix
