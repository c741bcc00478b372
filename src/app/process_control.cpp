#include "app/process_control.hpp"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>

#include "app/headless_host.hpp"
#include "app/settings.hpp"

namespace velarix {

namespace {

timespec to_timespec(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<std::time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

}  // namespace

sigset_t block_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

SignalWatcher::SignalWatcher(sigset_t set, UiHost& host, std::function<void()> close, ConsoleView& console)
    : set_(set), host_(host), close_(std::move(close)), console_(console), thread_([this] { run(); }) {}

SignalWatcher::~SignalWatcher() {
  leaving_.store(true);
  // The thread waits for these signals only; one sent to it alone wakes it.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalWatcher::run() {
  int sig = 0;
  if (sigwait(&set_, &sig) != 0 || leaving_.load()) return;
  host_.post(close_);
  // The close normally ends the process well before the deadline; past it, or on a second
  // signal, the process ends here whatever holds the UI thread.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          std::chrono::duration<double>(SIGNAL_DEADLINE_SEC));
  bool second_signal = false;
  for (;;) {
    timespec left = to_timespec(deadline - std::chrono::steady_clock::now());
    if (sigtimedwait(&set_, nullptr, &left) >= 0) {
      second_signal = true;
      break;
    }
    if (errno != EINTR) break;  // EAGAIN: the deadline passed
  }
  if (leaving_.load()) return;
  if (!second_signal) console_.write_line(CLOSE_BUSY_LINE);
  console_.flush(0.02);
  std::_Exit(0);
}

void begin_close(ConnectorApp& app) { app.stop(); }

void finish(ConnectorApp& app, ConsoleView& console) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          std::chrono::duration<double>(CLOSE_GRACE_SEC));
  // The goodbye may wait on a server that holds the request, and joining the link may wait on a
  // handler stuck where no stop signal reaches it (a slow name look-up): both happen on this
  // thread, which the process does not wait for past the deadline. `app` outlives it, as the
  // process ends without unwinding.
  auto ended = std::make_shared<std::promise<bool>>();
  std::future<bool> all_ended = ended->get_future();
  std::thread closer([&app, ended] {
    bool clean = false;
    try {
      clean = app.shutdown(CLOSE_GRACE_SEC);
    } catch (...) {
    }
    ended->set_value(clean);
  });
  bool clean = all_ended.wait_until(deadline) == std::future_status::ready && all_ended.get();
  // The drain is over: what the last moments logged (the link going down) goes out here.
  while (auto event = app.event_queue.get_nowait())
    if (event->kind == "log") console.add_log(event->text);
  if (!clean) console.write_line(CLOSE_BUSY_LINE);
  console.flush(LOG_FLUSH_SEC);
  std::_Exit(0);
}

void run_headless(const sigset_t& termination, const char* reason, ConsoleView& console) {
  console.set_show_rows(true);
  HeadlessHost host;
  ConnectorApp app(host, console, get_base_dir());
  if (reason) app.log(reason);
  SignalWatcher watcher(termination, host, [&] {
    begin_close(app);
    host.quit();
  }, console);
  host.run();
  finish(app, console);
}

}  // namespace velarix
