#pragma once
// The run with a window. Qt is linked into the program as any library is; when no window
// platform can be opened, Qt's own fallback lands on `offscreen` and the run goes on headless.
#include <filesystem>
#include <memory>
#include <string>

#include "app/connector_app.hpp"
#include "app/console_view.hpp"
#include "app/process_control.hpp"
#include "ui_qt/status_window.hpp"

class QMessageBox;

namespace velarix::ui_qt {

// The platforms to offer Qt, in order of preference, always ending in `offscreen`, so that a
// display that cannot be opened is a fallback and not the end of the process.
struct PlatformChoice {
  std::string list;          // for Qt's -platform option: "xcb;offscreen", ...
  bool offscreen_requested;  // the user named `offscreen` (no window is wanted on screen)
};
// `requested`: QT_QPA_PLATFORM (null or empty when not set); `x11`, `wayland`: whether DISPLAY
// and WAYLAND_DISPLAY are set.
PlatformChoice choose_platforms(const char* requested, bool x11, bool wayland);

// The window's close button: the same close as a termination signal; "Abrir registro": the log
// file at `log_file` with the system's viewer.
void wire_window(ConnectorUI& window, ConnectorApp& app, const std::filesystem::path& log_file);

// Opens `file` with the desktop's program for it, or its folder while the file is not there;
// false (and nothing opened) when the desktop has no program for it.
bool open_with_desktop(const std::filesystem::path& file);

// The box a second copy shows: the settings file in use and the running copy's pid.
std::unique_ptr<QMessageBox> make_in_use_box(const std::filesystem::path& settings_file, const std::string& pid);

// A copy started from the menu while another one runs (the user service, say) would end with
// a line on a standard error nobody sees: it shows the box first, and returns once it is
// closed. Shows nothing when no window platform can be opened. On the offscreen platform,
// where nobody can see or press a button, the box closes once it is up and its text goes to
// standard error.
void show_in_use_box(char* argv0, const std::filesystem::path& settings_file, const std::string& pid);

// Shows the window and runs until it is closed; runs headless instead when Qt can only offer
// `offscreen` and the user did not ask for it.
[[noreturn]] void run_window(int argc, char** argv, const Launch& launch,
                             ConsoleView& console);

}  // namespace velarix::ui_qt
