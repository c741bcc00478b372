// The run with a window on Windows: the status window over the Win32 message loop.
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/connector_app.hpp"
#include "app/window.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "ui_win32/close_question.hpp"
#include "ui_win32/setup_dialog.hpp"
#include "ui_win32/status_window.hpp"
#include "ui_win32/wide_text.hpp"
#include "ui_win32/win32_host.hpp"
#include "util/path_text.hpp"

namespace velarix::window {

namespace {
// The log with the program Windows has for it, or its folder while the file is not there.
bool open_with_desktop(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::is_regular_file(file, ec) ? file : file.parent_path();
  HINSTANCE done = ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(done) > 32;  // below: an error code
}
}  // namespace

const char* help_places() {
  return "Lee settings.json de la carpeta del ejecutable; una copia instalada (en Archivos de programa o\n"
         "en %LOCALAPPDATA%\\Programs) sin settings.json al lado lee %APPDATA%\\Velarix\\settings.json; o\n"
         "ARCHIVO con --settings (un config.json en la carpeta de ARCHIVO se migra a ARCHIVO una vez).\n"
         "Con --headless se ejecuta sin ventana.\n";
}

const char* help_footer() {
  return "El registro está en %LOCALAPPDATA%\\Velarix\\connector.log; velarix-connector-console.exe\n"
         "lo escribe también en esta terminal, y Ctrl+C lo cierra.";
}

// A windowed program on Windows always has a desktop to draw on.
bool available() { return true; }

namespace {
// The running copy's status window: of our class, and of the process the settings lock names.
HWND running_copy_window(const std::string& pid_text) {
  struct Search {
    DWORD pid = 0;
    HWND found = nullptr;
  } search;
  try {
    std::size_t used = 0;
    unsigned long pid = std::stoul(pid_text, &used);
    if (used != pid_text.size() || pid == 0 || pid > MAXDWORD) return nullptr;
    search.pid = static_cast<DWORD>(pid);
  } catch (const std::exception&) {
    return nullptr;
  }
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        wchar_t name[64] = {};
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner != s->pid || !GetClassNameW(hwnd, name, 64) || std::wstring_view(name) != ui_win32::STATUS_WINDOW_CLASS)
          return TRUE;
        s->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}
}  // namespace

void show_in_use_box(const std::string& /*program*/, const std::filesystem::path& settings_file, const std::string& pid) {
  // What the user wanted by starting it again: the connector's window, in front. The box is
  // for a copy without one (headless, the console program, a service).
  if (HWND running = running_copy_window(pid)) {
    if (IsIconic(running)) ShowWindowAsync(running, SW_RESTORE);
    SetForegroundWindow(running);
    return;
  }
  std::string text = "Otra copia del conector ya est\xC3\xA1 en marcha (pid " + pid +
                     ") con el archivo de configuraci\xC3\xB3n\n" + path_text(settings_file) + "\n\nEsta copia se cierra.";
  MessageBoxW(nullptr, ui_win32::wide(text).c_str(), L"Velarix", MB_OK | MB_ICONINFORMATION);
}

void run(const std::string& /*program*/, const Launch& launch, ConsoleView& console) {
  auto host = std::make_unique<ui_win32::Win32Host>();
  auto window = std::make_unique<ui_win32::StatusWindow>();
  if (!host->ok() || !window->ok()) {
    std::string line = "No se pudo abrir la ventana (" + (host->ok() ? window->failure() : host->failure()) +
                       "): se ejecuta sin ventana";
    window.reset();
    host.reset();
    run_headless(line.c_str(), launch, console);
  }

  ViewFanOut views({window.get(), &console});
  window->show();
  // Watching from before the settings are read, as the headless run does; the close is queued
  // to the message loop, which runs once the window is wired to the app.
  SignalWatcher watcher(*host, [&window] { window->close(); }, console);
  ConnectorApp app(*host, views, launch.settings);
  log_start_notes(app, nullptr, launch);
  // The close button: the stop signal on this thread, then out of the loop to finish().
  window->on_close = [&app, &host] {
    begin_close(app);
    host->quit();
  };
  // While connected, the user's close asks first: the devices stop getting commands with it.
  window->before_user_close = [&window] {
    if (!window->connected_shown() || !ui_win32::close_question_wanted()) return true;
    ui_win32::CloseAnswer answer = ui_win32::ask_before_close(window->hwnd);
    if (answer.close && answer.never_ask_again) ui_win32::stop_asking_before_close();
    return answer.close;
  };
  window->on_open_log = [&app, log_file = os::log_file_path()] {
    if (!open_with_desktop(log_file)) app.log("No se pudo abrir el registro " + path_text(log_file));
  };
  // Log-off or shut-down: Windows may end the process as soon as WM_ENDSESSION returns, so it
  // does not return. The end is asked for as a console's Ctrl+C asks, and so takes the same
  // close (the watcher's deadline included); this loop, run inside the message, carries it out.
  window->on_end_session = [&app, &host, &console] {
    os::request_termination();
    host->run();
    finish(app, console);
  };
  // Without a server, the first run's dialog asks for one beside the window, once the app has
  // started (equal times run in order): a server given before then could not be connected to.
  // The hint that says which file to write is left for a dialog that could not be made.
  std::unique_ptr<ui_win32::SetupDialog> setup;
  if (app.server_url().empty()) {
    host->call_later(START_DELAY_MS, [&] {
      setup = ui_win32::open_setup_dialog(window->hwnd, app, launch.settings.file, [&launch, &app] {
        return !launch.lock || claim_settings(*launch.lock, launch.settings.file, app);
      });
      if (!setup) {
        app.log(no_server_hint(launch.settings));
        return;
      }
      // Closing the window ends the program, the dialog with it: it takes no more input from
      // here on, and goes with the process, as the status window does (destroying a window
      // under Wine without a window manager would hold the close up to a second).
      window->on_close = [&app, &host, &setup] {
        if (setup->open()) EnableWindow(setup->hwnd, FALSE);
        begin_close(app);
        host->quit();
      };
    });
  }
  host->run();
  finish(app, console);
}

}  // namespace velarix::window
