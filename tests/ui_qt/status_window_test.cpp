#include <gtest/gtest.h>

// Before Qt, which defines "emit" as a macro.
#include "support/peer_server.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QUrl>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>

#include "app/connector_app.hpp"
#include "app/headless_host.hpp"
#include "app/process_control.hpp"
#include "ui_qt/status_window.hpp"
#include "ui_qt/setup_dialog.hpp"
#include "ui_qt/window_run.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

using namespace velarix;
using namespace velarix::ui_qt;

namespace {

QApplication* the_app = nullptr;
void qt_app() { ASSERT_NE(the_app, nullptr); }

std::string text(QLabel* label) { return label->text().toStdString(); }
QColor colour(QLabel* label) { return label->palette().color(QPalette::WindowText); }

// A base class, so the application exists before the window member is built.
struct QtReady {
  QtReady() { qt_app(); }
};

class Window : public ::testing::Test, private QtReady {
 protected:
  ConnectorUI ui;
};

}  // namespace

TEST_F(Window, LayoutAndInitialTexts) {
  EXPECT_EQ(ui.windowTitle().toStdString(), "Velarix");
  EXPECT_EQ(ui.width(), 320);
  EXPECT_EQ(ui.height(), 170);
  EXPECT_EQ(ui.minimumSize(), ui.maximumSize());
  EXPECT_EQ(text(ui.status_label), "Estado:");
  EXPECT_EQ(text(ui.quality_label), "Calidad:");
  EXPECT_EQ(text(ui.rtt_label), "Latencia:");
  EXPECT_EQ(text(ui.url_label), "Servidor:");
  EXPECT_EQ(text(ui.status_value), "desconectado");
  EXPECT_EQ(colour(ui.status_value), QColor("red"));
  EXPECT_EQ(text(ui.quality_value), "perdida");
  EXPECT_EQ(text(ui.rtt_value), "-");
  EXPECT_EQ(text(ui.url_value), "-");
  EXPECT_TRUE(ui.log->isReadOnly());
  EXPECT_TRUE(ui.log->toPlainText().isEmpty());
  EXPECT_EQ(ui.log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(Window, StatusQualityAndServerRows) {
  ui.set_status(true);
  EXPECT_EQ(text(ui.status_value), "conectado");
  EXPECT_EQ(colour(ui.status_value), QColor("green"));
  ui.set_status(false);
  EXPECT_EQ(text(ui.status_value), "desconectado");
  EXPECT_EQ(colour(ui.status_value), QColor("red"));

  QColor quality_colour = colour(ui.quality_value);
  struct Case {
    const char* word;
    std::optional<double> rtt;
    const char* shown;
  } cases[] = {{"buena", 123.9, "123 ms"}, {"excelente", 0.4, "0 ms"}, {"perdida", std::nullopt, "-"}, {"baja", 999.99, "999 ms"}};
  for (const auto& c : cases) {
    ui.set_quality(c.word, c.rtt);
    EXPECT_EQ(text(ui.quality_value), c.word);
    EXPECT_EQ(text(ui.rtt_value), c.shown);
    EXPECT_EQ(colour(ui.quality_value), quality_colour);
  }

  ui.set_server_url("http://srv:3000");
  EXPECT_EQ(text(ui.url_value), "http://srv:3000");
  ui.set_server_url("");
  EXPECT_EQ(text(ui.url_value), "-");
}

TEST(ServerRow, PasswordsAndQueryValuesInTheUrlAreNeverShown) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"", "-"},
      {"http://srv:3000", "http://srv:3000"},
      {"https://ana:s3cr3t@srv:3000/panel?x=1", "https://ana:***@srv:3000/panel?x=***"},
      {"http://ana@srv", "http://ana@srv"},
      {"http://ana:p@ss:w@rd@srv/", "http://ana:***@srv/"},
      {"http://srv/login?next=a:b@c", "http://srv/login?next=***"},
      {"ana:pw@srv", "ana:***@srv"},
      {"http://u:S3cret@h/panel?token=T0KEN123", "http://u:***@h/panel?token=***"},
      {"http://h/a\nFalsa\x1b[2J", "http://h/a\\nFalsa\\x1b[2J"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_url_text(c.url), c.shown) << c.url;
}

TEST_F(Window, TheServerRowShowsTheUrlAsTextNeverAsMarkup) {
  ui.show();
  ui.set_server_url("http://h/<b>negrita</b>?t=<img src=x>");
  EXPECT_EQ(text(ui.url_value), "http://h/<b>negrita</b>?t=***");
  EXPECT_EQ(ui.url_value->textFormat(), Qt::PlainText);
}

TEST_F(Window, LogAppendsTextUnchangedAndKeepsTheEndVisible) {
  ui.show();
  ui.add_log("uno");
  ui.add_log("dos\ntres");
  EXPECT_EQ(ui.log->toPlainText().toStdString(), "uno\ndos\ntres\n");
  for (int i = 0; i < 500; ++i) ui.add_log("linea " + std::to_string(i));
  QString all = ui.log->toPlainText();
  EXPECT_TRUE(all.startsWith("uno\ndos\ntres\nlinea 0\n"));
  EXPECT_TRUE(all.endsWith("linea 499\n"));
  EXPECT_EQ(all.count('\n'), 503);
  // The end is in view: the box has scrolled, and the place after the last line lies inside it.
  QApplication::processEvents();
  EXPECT_GT(ui.log->verticalScrollBar()->value(), 400);
  EXPECT_TRUE(ui.log->textCursor().atEnd());
  EXPECT_TRUE(ui.log->viewport()->rect().contains(ui.log->cursorRect()));
  EXPECT_TRUE(ui.log->isReadOnly());
}

TEST_F(Window, LogKeepsOnlyTheNewestLines) {
  for (int i = 0; i < LOG_MAX_LINES + 250; ++i) ui.add_log("linea " + std::to_string(i));
  QString all = ui.log->toPlainText();
  EXPECT_EQ(all.count('\n'), LOG_MAX_LINES);
  EXPECT_TRUE(all.startsWith("linea 250\n"));
  EXPECT_TRUE(all.endsWith("linea " + QString::number(LOG_MAX_LINES + 249) + "\n"));
}

TEST_F(Window, CloseButtonStopsTheAppBeforeTheWindowGoes) {
  test::TempDir dir;
  HeadlessHost host;
  ConnectorApp app(host, ui, dir.path());
  wire_window(ui, app, dir.path() / "connector.log");
  // The wired hook runs first; this only looks at the moment it has run, with the window up.
  bool stopped_while_visible = false;
  auto wired = ui.on_close;
  ui.on_close = [&] {
    wired();
    stopped_while_visible = app.stop_event().is_set() && ui.isVisible();
  };
  ui.show();
  EXPECT_TRUE(ui.close());
  EXPECT_TRUE(stopped_while_visible);
  EXPECT_FALSE(ui.isVisible());
}

namespace {
// Stands for the desktop's file opener: what Qt would hand to it.
class DesktopOpener : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened.push_back(url); }
};
}  // namespace

TEST_F(Window, OpenLogShowsTheLogFileOrItsFolderWithTheDesktopsProgram) {
  test::TempDir dir;
  HeadlessHost host;
  ConnectorApp app(host, ui, dir.path());
  const std::filesystem::path log_file = dir.path() / "registro" / "connector.log";
  wire_window(ui, app, log_file);
  // In the window's context menu, the window keeping its size.
  ASSERT_TRUE(ui.actions().contains(ui.open_log_action));
  EXPECT_EQ(ui.open_log_action->text().toStdString(), "Abrir registro");
  EXPECT_EQ(ui.contextMenuPolicy(), Qt::ActionsContextMenu);

  DesktopOpener desktop;
  QDesktopServices::setUrlHandler("file", &desktop, "open");
  std::filesystem::create_directories(log_file.parent_path());
  ui.open_log_action->trigger();  // not written yet: its folder
  std::ofstream(log_file) << "una linea\n";
  ui.open_log_action->trigger();
  QDesktopServices::unsetUrlHandler("file");
  ASSERT_EQ(desktop.opened.size(), 2u);
  EXPECT_EQ(desktop.opened[0], QUrl::fromLocalFile(QString::fromStdString(log_file.parent_path().string())));
  EXPECT_EQ(desktop.opened[1], QUrl::fromLocalFile(QString::fromStdString(log_file.string())));
}

TEST(Platforms, AlwaysEndInOffscreenAndSayWhetherTheUserAskedForIt) {
  struct Case {
    const char* requested;
    bool x11, wayland;
    const char* list;
    bool offscreen_requested;
  } cases[] = {
      {nullptr, true, false, "xcb;offscreen", false},
      {nullptr, false, true, "wayland;offscreen", false},
      {nullptr, true, true, "xcb;wayland;offscreen", false},
      {"", true, false, "xcb;offscreen", false},
      {"xcb", false, false, "xcb;offscreen", false},
      {"wayland;xcb;", true, true, "wayland;xcb;offscreen", false},
      {"offscreen", true, false, "offscreen", true},
      {"xcb;OffScreen:fontconfig", true, false, "xcb;OffScreen:fontconfig", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested ? c.requested : "(not set)");
    PlatformChoice choice = choose_platforms(c.requested, c.x11, c.wayland);
    EXPECT_EQ(choice.list, c.list);
    EXPECT_EQ(choice.offscreen_requested, c.offscreen_requested);
  }
}

TEST_F(Window, DrainFeedsTheWindow) {
  test::TempDir dir;
  HeadlessHost host;
  ConnectorApp app(host, ui, dir.path());
  app.events().put(UiEvent::quality_event("buena", 200.5, true));
  host.run_for(0.4);
  EXPECT_EQ(text(ui.status_value), "conectado");
  EXPECT_EQ(text(ui.quality_value), "buena");
  EXPECT_EQ(text(ui.rtt_value), "200 ms");
  EXPECT_EQ(ui.log->toPlainText().toStdString(), "Config sin serverUrl\n");
}

TEST(InUseBox, NamesTheSettingsFileAndThePidAndCanBeAnswered) {
  qt_app();
  auto box = make_in_use_box("/home/sala/.config/velarix/settings.json", "4127");
  box->show();
  // Found as the user meets it: a window of its own on screen.
  QMessageBox* shown = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) shown = b;
  ASSERT_EQ(shown, box.get());
  EXPECT_EQ(shown->windowTitle().toStdString(), "Velarix");
  EXPECT_EQ(shown->text().toStdString(),
            "Otra copia del conector ya est\xC3\xA1 en marcha (pid 4127) con el archivo de configuraci\xC3\xB3n\n"
            "/home/sala/.config/velarix/settings.json\n\nEsta copia se cierra.");
  ASSERT_NE(shown->button(QMessageBox::Ok), nullptr);
  EXPECT_EQ(shown->button(QMessageBox::Ok)->text().toStdString(), "Aceptar");
  shown->button(QMessageBox::Ok)->click();
  EXPECT_FALSE(box->isVisible());
}

// ---- the first run's dialog

TEST_F(Window, SetupDialogWritesTheSettingsAndTheConnectorConnectsWithoutARestart) {
  test::PeerServer peer;
  test::TempDir dir;
  dir.write("settings.json", R"({"devices": [{"id": "barra", "url": "127.0.0.1:1"}], "nota": "sal\u00f3n"})");
  const std::filesystem::path file = std::filesystem::canonical(dir.path()) / "settings.json";
  HeadlessHost host;
  auto app = std::make_unique<ConnectorApp>(host, ui, dir.path());
  ui.show();
  host.run_for(0.3);  // started: no server yet
  ASSERT_EQ(ui.log->toPlainText().toStdString(), "Config sin serverUrl\n");

  SettingsLock lock;  // as main leaves it when there was no file to lock
  SetupDialog* dialog = open_setup_dialog(ui, *app, file, [&] { return claim_settings(lock, file, *app); });
  // Beside the status window, not over it.
  EXPECT_GE(dialog->frameGeometry().left(), ui.frameGeometry().right());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->intro->text().toStdString(), SETUP_INTRO_TEXT);
  QPointer<SetupDialog> alive(dialog);

  // Not a URL the connector could reach: said in the dialog, nothing written; the dialog grows
  // so that the message and both boxes are whole.
  for (const char* bad : {"", "ftp://srv", "http://", "srv 2:3000"}) {
    SCOPED_TRACE(bad);
    dialog->url_edit->setText(bad);
    dialog->save_button->click();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->message->isHidden());
    EXPECT_EQ(dialog->message->text().toStdString(), SETUP_BAD_URL_TEXT);
    EXPECT_GE(dialog->height(), dialog->minimumSizeHint().height());
    EXPECT_GE(dialog->url_edit->height(), dialog->url_edit->minimumSizeHint().height());
    EXPECT_GE(dialog->instance_edit->height(), dialog->instance_edit->minimumSizeHint().height());
  }
  // Control characters: refused, and the message shows them escaped and the secrets masked,
  // as the log would.
  struct Pasted {
    const char* url;
    const char* message;
  } pasted[] = {
      {"http://u:S3cret@h/pa\x1b[2Jnel?token=T0KEN123",
       "La URL tiene caracteres de control: http://u:***@h/pa\\x1b[2Jnel?token=***"},
      {"http://h/a\nFalsa linea", "La URL tiene caracteres de control: http://h/a\\nFalsa linea"},
      {"http://h/\x7f\xc2\x85x", "La URL tiene caracteres de control: http://h/\\x7f\\x85x"},
  };
  for (const auto& c : pasted) {
    SCOPED_TRACE(c.message);
    dialog->url_edit->setText(QString::fromUtf8(c.url));
    ASSERT_EQ(dialog->url_edit->text().toStdString(), c.url);  // what a paste can leave in the box
    dialog->save_button->click();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->message->text().toStdString(), c.message);
    EXPECT_EQ(dialog->message->textFormat(), Qt::PlainText);
  }
  EXPECT_EQ(dir.read("settings.json"), R"({"devices": [{"id": "barra", "url": "127.0.0.1:1"}], "nota": "sal\u00f3n"})");

  // Typed without its scheme, as people give an address: written with http:// in front.
  ASSERT_EQ(peer.url().rfind("http://", 0), 0u);
  dialog->url_edit->setText(QString::fromStdString("  " + peer.url().substr(7) + "/ "));
  dialog->instance_edit->setText("sala-prueba");
  dialog->save_button->click();
  QApplication::processEvents();
  EXPECT_TRUE(alive.isNull());  // closed and gone
  EXPECT_EQ(dir.read("settings.json"), "{\n  \"devices\": [\n    {\n      \"id\": \"barra\",\n      \"url\": \"127.0.0.1:1\"\n"
                                       "    }\n  ],\n  \"nota\": \"sal\\u00f3n\",\n  \"serverUrl\": \"" + peer.url() +
                                       "/\",\n  \"instanceId\": \"sala-prueba\"\n}");
  ASSERT_TRUE(peer.wait_for_event("register-connector", 1, 15.0));
  Json registration = peer.events_named("register-connector")[0].payload;
  EXPECT_EQ(registration["instanceId"], "sala-prueba");
  EXPECT_EQ(registration["devices"][0]["id"], "barra");
  host.run_for(0.3);
  EXPECT_EQ(text(ui.url_value), peer.url());
  EXPECT_NE(ui.log->toPlainText().toStdString().find("Configuración guardada en " + file.string() + "\n"), std::string::npos);
  EXPECT_FALSE(app->connect_to("http://otro", "x"));  // once only
  // The file is this copy's now: a copy started on it meanwhile would leave.
  EXPECT_EQ(lock_settings(file).state(), SettingsLock::State::in_use);
  app.reset();
  lock = SettingsLock();

  // The file as a fresh connector reads it at its next start.
  test::ChildProcess fresh({VELARIX_CONNECTOR_EXE, "--headless", "--settings", file.string()}, test::environment_without({}),
                           dir.path().string());
  ASSERT_TRUE(peer.wait_for_event("register-connector", 2, 15.0)) << fresh.output();
  EXPECT_EQ(peer.events_named("register-connector")[1].payload["instanceId"], "sala-prueba");
  fresh.signal(SIGTERM);
  EXPECT_EQ(fresh.wait_for_exit(5.0), std::optional<int>(0)) << fresh.output();
}

TEST_F(Window, SetupDialogSaysWhyAFileItCannotReadIsLeftAlone) {
  test::TempDir dir;
  dir.write("settings.json", R"({"devices": )");
  HeadlessHost host;
  ConnectorApp app(host, ui, dir.path());
  host.run_for(0.3);
  SetupDialog* dialog = open_setup_dialog(ui, app, dir.path() / "settings.json", {});
  dialog->url_edit->setText("http://127.0.0.1:1");
  dialog->save_button->click();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->message->text().toStdString().rfind("No se escribe " + (dir.path() / "settings.json").string(), 0), 0u);
  EXPECT_EQ(dir.read("settings.json"), R"({"devices": )");
  EXPECT_TRUE(app.server_url().empty());
  dialog->close();
}

// The application lives on main's stack: a function-static one would be destroyed after Qt's
// own globals at exit.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  the_app = &app;
  return RUN_ALL_TESTS();
}

#include "status_window_test.moc"
