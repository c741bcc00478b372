#include "util/path_text.hpp"
#include "ui_qt/window_run.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QIcon>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "app/process_control.hpp"
#include "os/paths.hpp"
#include "ui_qt/setup_dialog.hpp"

namespace velarix::ui_qt {

namespace {

// A call handed to the UI thread as an event of its own. Qt owns the event from the moment it is
// posted and deletes it on the UI thread once delivered, so the posting thread never touches it
// again: a queued invokeMethod drops its last reference on whichever thread comes last, which
// ThreadSanitizer (blind to Qt's atomics) reports as a race.
class CallEvent final : public QEvent {
 public:
  static inline const QEvent::Type TYPE = static_cast<QEvent::Type>(QEvent::registerEventType());
  explicit CallEvent(std::function<void()> fn) : QEvent(TYPE), fn_(std::move(fn)) {}
  void run() const { fn_(); }

 private:
  std::function<void()> fn_;
};

class CallTarget final : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() != CallEvent::TYPE) return QObject::event(e);
    static_cast<CallEvent*>(e)->run();
    return true;
  }
};

class QtHost final : public UiHost {
 public:
  void call_later(int ms, std::function<void()> fn) override { QTimer::singleShot(ms, qApp, std::move(fn)); }
  void post(std::function<void()> fn) override { QCoreApplication::postEvent(&target_, new CallEvent(std::move(fn))); }
  void quit() override { QApplication::quit(); }

 private:
  CallTarget target_;  // made on the UI thread with the host, so its events run there
};

// Qt's messages go through the log writer like every other line, so a standard error that
// nobody reads never holds up a Qt thread either. While the application is being created, the
// first message about the platforms is kept: it says why none could be opened.
ConsoleView* qt_console = nullptr;
std::atomic<bool> keeping{false};
std::mutex kept_mutex;
std::string first_platform_message, first_message;

void qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (keeping.load() && type != QtDebugMsg) {
    std::string text = message.toStdString();
    text = text.substr(0, text.find('\n'));  // the first line says it; the rest lists plugins
    bool platform = context.category && std::strncmp(context.category, "qt.qpa", 6) == 0;
    std::lock_guard lock(kept_mutex);
    if (first_message.empty()) first_message = text;
    if (platform && first_platform_message.empty()) first_platform_message = text;
  }
  if (qt_console) {
    qt_console->add_log(qFormatLogMessage(type, context, message).toStdString());
    if (type == QtFatalMsg) qt_console->flush(LOG_FLUSH_SEC);  // Qt aborts next
  }
}

// Why the window could not be opened, in Qt's words when it gave any.
std::string window_failure() {
  std::lock_guard lock(kept_mutex);
  if (!first_platform_message.empty()) return first_platform_message;
  if (!first_message.empty()) return first_message;
  return "ninguna plataforma de ventanas disponible";
}

}  // namespace

PlatformChoice choose_platforms(const char* requested, bool x11, bool wayland) {
  std::string list;
  if (requested && *requested) {
    list = requested;
  } else {
    // X11 first, as it also serves Wayland desktops through XWayland (QT_QPA_PLATFORM says
    // otherwise); a platform whose display is not set would only fail with a message.
    if (x11) list += "xcb;";
    if (wayland) list += "wayland;";
  }
  bool offscreen = false;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, std::min(list.find(':', start), end) - start);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "offscreen") offscreen = true;
    start = end + 1;
  }
  if (!offscreen) list += (list.empty() || list.back() == ';') ? "offscreen" : ";offscreen";
  return {list, offscreen};
}

std::unique_ptr<QMessageBox> make_in_use_box(const std::filesystem::path& settings_file, const std::string& pid) {
  QString text = QString::fromUtf8("Otra copia del conector ya está en marcha (pid %1) con el archivo de configuración\n%2\n\n"
                                   "Esta copia se cierra.")
                     .arg(QString::fromStdString(pid), QString::fromStdString(path_text(settings_file)));
  auto box = std::make_unique<QMessageBox>(QMessageBox::Information, QStringLiteral("Velarix"), text, QMessageBox::Ok);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);  // the path can be copied
  // Qt's own word for the button is English unless a translation is installed and loaded.
  box->button(QMessageBox::Ok)->setText(QStringLiteral("Aceptar"));
  return box;
}

namespace {
void ignore_qt_message(QtMsgType, const QMessageLogContext&, const QString&) {}

// The program's own icon on its windows and boxes, and the menu entry they belong to, from which
// Wayland desktops take the icon.
void set_program_icon() {
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/velarix-connector.png")));
  QGuiApplication::setDesktopFileName(QStringLiteral("velarix-connector"));
}
}  // namespace

void show_in_use_box(char* argv0, const std::filesystem::path& settings_file, const std::string& pid) {
  PlatformChoice platforms = choose_platforms(std::getenv("QT_QPA_PLATFORM"), env_is_set("DISPLAY"), env_is_set("WAYLAND_DISPLAY"));
  std::string platform_option = "-platform";
  std::vector<char*> args{argv0, platform_option.data(), platforms.list.data(), nullptr};
  int qt_argc = 3;
  // Standard error already has the line that says it all; Qt's words on a display that cannot
  // be opened would only bury it.
  qInstallMessageHandler(ignore_qt_message);
  QApplication qapp(qt_argc, args.data());
  set_program_icon();
  bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
  if (offscreen && !platforms.offscreen_requested) return;
  auto box = make_in_use_box(settings_file, pid);
  if (offscreen) {
    // Asked for, but nobody can see or answer a box there: it closes as soon as it is up, and
    // its text goes where it can be read.
    QTimer::singleShot(0, box.get(), [&box] {
      if (box->isVisible()) std::fprintf(stderr, "Cuadro de mensaje: %s\n", box->text().toStdString().c_str());
      box->done(QMessageBox::Ok);
    });
  }
  box->exec();
}

bool open_with_desktop(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::is_regular_file(file, ec) ? file : file.parent_path();
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path_text(target))));
}

void wire_window(ConnectorUI& window, ConnectorApp& app, const std::filesystem::path& log_file) {
  // Qt leaves its loop once the last window is closed; main then calls finish().
  window.on_close = [&app] { begin_close(app); };
  window.on_open_log = [&app, log_file] {
    if (!open_with_desktop(log_file)) app.log("No se pudo abrir el registro " + path_text(log_file));
  };
}

void run_window(int argc, char** argv, const Launch& launch, ConsoleView& console) {
  PlatformChoice platforms = choose_platforms(std::getenv("QT_QPA_PLATFORM"), env_is_set("DISPLAY"), env_is_set("WAYLAND_DISPLAY"));
  // Qt keeps argc and argv for the application's whole life: both live in this frame, which
  // the process never leaves.
  std::string platform_option = "-platform";
  std::vector<char*> args{argv[0], platform_option.data(), platforms.list.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int qt_argc = static_cast<int>(args.size());
  args.push_back(nullptr);

  qt_console = &console;
  qInstallMessageHandler(qt_message);
  keeping.store(true);
  auto qapp = std::make_unique<QApplication>(qt_argc, args.data());
  keeping.store(false);
  if (QGuiApplication::platformName() == QLatin1String("offscreen") && !platforms.offscreen_requested) {
    std::string line = "No se pudo abrir la ventana (" + window_failure() + "): se ejecuta sin ventana";
    qapp.reset();
    run_headless(line.c_str(), launch, console);
  }
  set_program_icon();

  QtHost host;
  ConnectorUI window;
  ViewFanOut views({&window, &console});
  window.show();
  // Watching from before the settings are read, as the headless run does; the close is queued
  // to the UI loop, which runs once the window is wired to the app.
  SignalWatcher watcher(host, [&] { window.close(); }, console);
  ConnectorApp app(host, views, launch.settings);
  log_start_notes(app, nullptr, launch);
  wire_window(window, app, os::log_file_path());
  if (app.server_url().empty()) {
    QPointer<SetupDialog> setup = open_setup_dialog(window, app, launch.settings.file, [&launch, &app] {
      return !launch.lock || claim_settings(*launch.lock, launch.settings.file, app);
    });
    // Closing the status window ends the program, the dialog with it.
    window.on_close = [&app, setup] {
      if (setup) setup->close();
      begin_close(app);
    };
  }
  QApplication::exec();
  finish(app, console);
}

}  // namespace velarix::ui_qt
