// The window run, built as a module of its own and embedded in the executable, so a headless
// connector never maps the Qt libraries (their pages alone are several times its footprint).
#include <QApplication>
#include <QMetaObject>
#include <QTimer>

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

}  // namespace

extern "C" __attribute__((visibility("default"))) int velarix_run_window(int argc, char** argv,
                                                                          const sigset_t* termination) {
  QApplication qapp(argc, argv);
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
