#pragma once
// How the process starts and ends, shared by the headless run and the window run.
//
// Closing, by the window's button or by a signal, has two halves. On the UI thread only the
// stop signal is set (begin_close), so the window never waits on the network. Once the UI loop
// has ended, finish() says goodbye to the server and joins the threads on a thread of its own,
// waits for it a bounded moment, and ends the process: no path takes longer than a second.
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app/connector_app.hpp"
#include "app/console_view.hpp"

namespace velarix {

// From the end of the UI loop: what the goodbye and the joins get, then what the log gets to
// reach standard error. Together well under a second.
inline constexpr double CLOSE_GRACE_SEC = 0.6;
inline constexpr double LOG_FLUSH_SEC = 0.2;
// From a termination signal to the end of the process, whatever the UI thread is doing.
inline constexpr double SIGNAL_DEADLINE_SEC = 0.95;

// The line that says the process ends with a thread still busy.
inline constexpr const char* CLOSE_BUSY_LINE = "Cierre: un hilo sigue ocupado; se termina igualmente";

// SIGINT and SIGTERM are blocked before any thread exists, so every thread inherits the mask,
// and taken by one thread with sigwait; returns the set to watch.
sigset_t block_termination_signals();

// Takes SIGINT and SIGTERM on a thread of its own. The first runs `close` on the UI thread, the
// same close as the window's button. Should the process still be there SIGNAL_DEADLINE_SEC
// later (a UI thread held up somewhere), or a second signal come, it ends the process itself.
class SignalWatcher {
 public:
  SignalWatcher(sigset_t set, UiHost& host, std::function<void()> close, ConsoleView& console);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void run();

  sigset_t set_;
  UiHost& host_;
  std::function<void()> close_;
  ConsoleView& console_;
  std::atomic<bool> leaving_{false};
  std::thread thread_;
};

// The close hook's part on the UI thread: ConnectorApp::stop(), which sets the stop signal that
// every loop waits on and hands the goodbye and the engines' joins to a thread of its own.
// Nothing here waits; finish() does the rest.
void begin_close(ConnectorApp& app);

// Once the UI loop has ended: stops the app, says goodbye to the server and joins its threads
// on a thread of its own for at most CLOSE_GRACE_SEC, flushes the log for at most
// LOG_FLUSH_SEC, and ends the process without waiting further (worker threads behave as
// daemon threads).
[[noreturn]] void finish(ConnectorApp& app, ConsoleView& console);

// The run without a window; `reason`, when given, is logged first (why there is no window).
[[noreturn]] void run_headless(const sigset_t& termination, const char* reason, ConsoleView& console);

}  // namespace velarix
