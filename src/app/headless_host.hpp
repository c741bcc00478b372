#pragma once
// The UI thread's loop when there is no window: timers and posted callbacks, run in order of
// their due time on the thread that calls `run`.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "app/ui_view.hpp"

namespace velarix {

class HeadlessHost final : public UiHost {
 public:
  void call_later(int ms, std::function<void()> fn) override;
  void post(std::function<void()> fn) override;
  void quit() override;

  // Runs callbacks until `quit`.
  void run();
  // Runs callbacks for at most `seconds` or until `quit` (tests).
  void run_for(double seconds);

 private:
  using Clock = std::chrono::steady_clock;
  void schedule(Clock::time_point due, std::function<void()> fn);
  void run_until(Clock::time_point deadline);

  std::mutex mutex_;
  std::condition_variable cv_;
  // Keyed by due time, then by insertion, so equal times keep their order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> timers_;
  std::uint64_t sequence_ = 0;
  bool quit_ = false;
};

}  // namespace velarix
