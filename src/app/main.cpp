// velarix-connector: links the coordinating server to the LED controllers of this network.
//   velarix-connector [--headless]
// Reads settings.json from the executable's folder. Without a display it runs headless.
#include <QApplication>
#include <QMetaObject>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <thread>

#include "app/connector_app.hpp"
#include "app/console_view.hpp"
#include "app/headless_host.hpp"
#include "app/settings.hpp"
#include "app/status_window.hpp"

namespace {

using namespace velarix;

// Bound on how long the process waits for its threads after the window closed; they all wait
// on the stop event, so this is only reached by a call stuck outside our control.
constexpr double SHUTDOWN_GRACE_SEC = 1.0;

class QtHost final : public UiHost {
 public:
  void call_later(int ms, std::function<void()> fn) override { QTimer::singleShot(ms, qApp, std::move(fn)); }
  void post(std::function<void()> fn) override {
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
  }
  void quit() override { QApplication::quit(); }
};

bool display_available() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

// SIGINT and SIGTERM are taken by one thread with sigwait and turned into the same close as
// the window's button, run on the UI thread. Blocked before any other thread exists, so every
// thread inherits the mask and none is interrupted.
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

[[noreturn]] void finish(ConnectorApp& app) {
  app.stop();
  if (!app.join_workers(SHUTDOWN_GRACE_SEC))
    std::fprintf(stderr, "Cierre: un hilo sigue ocupado; se termina igualmente\n");
  std::fflush(stderr);
  // Worker threads behave as daemon threads: one still inside a call must not hold the process.
  std::_Exit(0);
}

int run_headless(bool automatic) {
  sigset_t termination = block_termination_signals();
  HeadlessHost host;
  ConsoleView view(stderr, true);
  ConnectorApp app(host, view, get_base_dir());
  if (automatic) app.log("Sin pantalla disponible: se ejecuta sin ventana");
  watch_signals(termination, host, [&] {
    app.stop();
    host.quit();
  });
  host.run();
  finish(app);
}

int run_window(int argc, char** argv) {
  sigset_t termination = block_termination_signals();
  QApplication qapp(argc, argv);
  QtHost host;
  ConnectorUI window;
  ConsoleView err(stderr, false);
  ViewFanOut views({&window, &err});
  window.show();
  ConnectorApp app(host, views, get_base_dir());
  window.on_close = [&] { app.stop(); };
  watch_signals(termination, host, [&] { window.close(); });
  QApplication::exec();
  finish(app);
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("uso: velarix-connector [--headless]\n"
                  "Lee settings.json de la carpeta del ejecutable. Sin pantalla se ejecuta sin ventana.\n");
      return 0;
    }
  }
  if (headless) return run_headless(false);
  if (!display_available()) return run_headless(true);
  return run_window(argc, argv);
}
