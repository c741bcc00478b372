#pragma once
// The UI thread's loop with a window: the Win32 message loop. Calls posted from any thread wait
// in a queue of their own and are announced with one private message; timers are kept in order
// of their due time and served by a single Win32 timer, so two calls due at the same time run
// in the order they were asked for, as in the headless loop.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "app/ui_view.hpp"

namespace velarix::ui_win32 {

class Win32Host final : public UiHost {
 public:
  // Made on the thread that will run the loop: its message-only window belongs to that thread.
  Win32Host();
  ~Win32Host() override;
  Win32Host(const Win32Host&) = delete;
  Win32Host& operator=(const Win32Host&) = delete;

  // False when the host's window could not be made; `failure()` says why.
  bool ok() const { return hwnd_ != nullptr; }
  const std::string& failure() const { return failure_; }

  void call_later(int ms, std::function<void()> fn) override;
  void post(std::function<void()> fn) override;
  void quit() override;

  // Dispatches messages (every window of this thread's) until `quit`.
  void run();
  // The same for at most `seconds` (tests).
  void run_for(double seconds);

 private:
  using Clock = std::chrono::steady_clock;
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void run_posted();
  void run_due();
  void arm();
  void loop(Clock::time_point deadline);

  HWND hwnd_ = nullptr;
  std::string failure_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;  // under mutex_
  bool wake_pending_ = false;                 // under mutex_: a wake message is on its way
  // UI thread only. Keyed by due time, then by order of asking.
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> timers_;
  std::uint64_t sequence_ = 0;
  bool quit_ = false;
};

}  // namespace velarix::ui_win32
