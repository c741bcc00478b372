#include "ui_win32/win32_host.hpp"

#include <algorithm>
#include <climits>

namespace velarix::ui_win32 {

namespace {

constexpr wchar_t HOST_CLASS[] = L"VelarixUiHost";
constexpr UINT WM_HOST_CALLS = WM_APP + 1;
constexpr UINT_PTR HOST_TIMER = 1;

}  // namespace

Win32Host::Win32Host() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Win32Host::proc;
  wc.hInstance = instance;
  wc.lpszClassName = HOST_CLASS;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    failure_ = "RegisterClassExW: error " + std::to_string(GetLastError());
    return;
  }
  hwnd_ = CreateWindowExW(0, HOST_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
  if (!hwnd_) failure_ = "CreateWindowExW: error " + std::to_string(GetLastError());
}

Win32Host::~Win32Host() {
  if (hwnd_) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

LRESULT CALLBACK Win32Host::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* host = reinterpret_cast<Win32Host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (host && msg == WM_HOST_CALLS) {
    host->run_posted();
    return 0;
  }
  if (host && msg == WM_TIMER && wp == HOST_TIMER) {
    // Calls whose wake message could not be posted (a full message queue) run here at the
    // latest: the application always has a timer waiting.
    host->run_posted();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void Win32Host::call_later(int ms, std::function<void()> fn) {
  timers_.emplace(std::make_pair(Clock::now() + std::chrono::milliseconds(std::max(ms, 0)), sequence_++), std::move(fn));
  arm();
}

void Win32Host::post(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
    wake = !std::exchange(wake_pending_, true);
  }
  // One message for any number of calls, so a burst of posts never fills the thread's message
  // queue; should the message still not go, the next timer runs the calls.
  if (wake && !PostMessageW(hwnd_, WM_HOST_CALLS, 0, 0)) {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
  }
}

void Win32Host::quit() { quit_ = true; }

void Win32Host::run_posted() {
  std::deque<std::function<void()>> calls;
  {
    std::lock_guard lock(mutex_);
    calls.swap(posted_);
    wake_pending_ = false;
  }
  for (auto& fn : calls) fn();
  // WM_TIMER comes only when no posted message waits: a steady stream of posts would
  // otherwise hold the timers back.
  run_due();
}

void Win32Host::run_due() {
  while (!timers_.empty() && timers_.begin()->first.first <= Clock::now()) {
    auto fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    fn();
  }
  arm();
}

void Win32Host::arm() {
  if (!hwnd_) return;
  if (timers_.empty()) {
    KillTimer(hwnd_, HOST_TIMER);
    return;
  }
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timers_.begin()->first.first - Clock::now());
  // Rounded up, so the timer never fires just before the call is due.
  long long ms = std::clamp<long long>(wait.count() + 1, USER_TIMER_MINIMUM, INT_MAX);
  SetTimer(hwnd_, HOST_TIMER, static_cast<UINT>(ms), nullptr);
}

void Win32Host::loop(Clock::time_point deadline) {
  while (!quit_) {
    MSG msg;
    if (deadline == Clock::time_point::max()) {
      BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got <= 0) break;  // WM_QUIT, or no message queue at all
    } else {
      auto now = Clock::now();
      if (now >= deadline) break;
      if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<long long>(left, 1000)), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
        continue;
      }
      if (msg.message == WM_QUIT) break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  quit_ = false;  // quit ends the current run only
}

void Win32Host::run() { loop(Clock::time_point::max()); }

void Win32Host::run_for(double seconds) {
  loop(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace velarix::ui_win32
