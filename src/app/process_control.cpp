#include "app/process_control.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <cstdlib>
#include <thread>

#include "app/console_view.hpp"
#include "app/headless_host.hpp"
#include "app/settings.hpp"

namespace velarix {

namespace {
// Every loop waits on the stop event, so this is only reached by a call stuck outside our
// control.
constexpr double SHUTDOWN_GRACE_SEC = 1.0;
}  // namespace

sigset_t block_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void watch_signals(sigset_t set, UiHost& host, std::function<void()> close) {
  std::thread([set, &host, close = std::move(close)] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) host.post(close);
  }).detach();
}

void finish(ConnectorApp& app) {
  app.stop();
  // Closing the link joins the command handlers, and one may be stuck where no stop event
  // reaches it (a slow name look-up): the wait happens aside, bounded, and the process ends
  // all the same. `app` outlives it, as the process ends without unwinding.
  auto closed = std::make_shared<std::promise<bool>>();
  std::future<bool> all_ended = closed->get_future();
  std::thread([&app, closed] { closed->set_value(app.shutdown(SHUTDOWN_GRACE_SEC)); }).detach();
  bool clean = all_ended.wait_for(std::chrono::duration<double>(SHUTDOWN_GRACE_SEC)) == std::future_status::ready &&
               all_ended.get();
  if (!clean) std::fprintf(stderr, "Cierre: un hilo sigue ocupado; se termina igualmente\n");
  std::fflush(stderr);
  std::_Exit(0);
}

int run_headless(const sigset_t& termination, const char* reason) {
  HeadlessHost host;
  ConsoleView view(stderr, true);
  ConnectorApp app(host, view, get_base_dir());
  if (reason) app.log(reason);
  watch_signals(termination, host, [&] {
    app.stop();
    host.quit();
  });
  host.run();
  finish(app);
}

}  // namespace velarix
