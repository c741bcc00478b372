// The window run, built as a module of its own and embedded in the executable, so a headless
// connector never maps the Qt libraries (their pages alone are several times its footprint).
#include <QApplication>
#include <QMetaObject>
#include <QTimer>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/console_view.hpp"
#include "app/process_control.hpp"
#include "app/settings.hpp"
#include "app/status_window.hpp"

namespace {

using namespace velarix;

class QtHost final : public UiHost {
 public:
  void call_later(int ms, std::function<void()> fn) override { QTimer::singleShot(ms, qApp, std::move(fn)); }
  void post(std::function<void()> fn) override { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); }
  void quit() override { QApplication::quit(); }
};

char** startup_argv = nullptr;

// Qt ends the process when no platform can be opened (a DISPLAY whose server is gone, a broken
// Wayland session). The connector must run all the same: while the application is being
// created, a fatal message starts this program again headless, with the reason to log.
void fall_back_to_headless(QtMsgType type, const QMessageLogContext&, const QString& message) {
  QByteArray text = message.toLocal8Bit();
  std::fprintf(stderr, "%s\n", text.constData());
  if (type != QtFatalMsg || !startup_argv) return;
  setenv(WINDOW_ERROR_ENV, text.constData(), 1);
  std::vector<char*> args;
  for (char** a = startup_argv; *a; ++a) args.push_back(*a);
  args.push_back(const_cast<char*>("--headless"));
  args.push_back(nullptr);
  execv("/proc/self/exe", args.data());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int velarix_run_window(int argc, char** argv,
                                                                          const sigset_t* termination) {
  startup_argv = argv;
  qInstallMessageHandler(fall_back_to_headless);
  QApplication qapp(argc, argv);
  qInstallMessageHandler(nullptr);
  startup_argv = nullptr;
  QtHost host;
  ConnectorUI window;
  ConsoleView err(stderr, false);
  ViewFanOut views({&window, &err});
  window.show();
  ConnectorApp app(host, views, get_base_dir());
  window.on_close = [&] { app.stop(); };
  watch_signals(*termination, host, [&] { window.close(); });
  QApplication::exec();
  finish(app);
}
