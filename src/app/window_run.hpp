#pragma once
// The run with a window. Qt is linked into the program as any library is; when no window
// platform can be opened, Qt's own fallback lands on `offscreen` and the run goes on headless.
#include <signal.h>

#include <string>

#include "app/connector_app.hpp"
#include "app/console_view.hpp"
#include "app/process_control.hpp"
#include "app/status_window.hpp"

namespace velarix {

// The platforms to offer Qt, in order of preference, always ending in `offscreen`, so that a
// display that cannot be opened is a fallback and not the end of the process.
struct PlatformChoice {
  std::string list;          // for Qt's -platform option: "xcb;offscreen", ...
  bool offscreen_requested;  // the user named `offscreen` (no window is wanted on screen)
};
// `requested`: QT_QPA_PLATFORM (null or empty when not set); `x11`, `wayland`: whether DISPLAY
// and WAYLAND_DISPLAY are set.
PlatformChoice choose_platforms(const char* requested, bool x11, bool wayland);

// The window's close button: the same close as a termination signal.
void wire_window(ConnectorUI& window, ConnectorApp& app);

// Shows the window and runs until it is closed; runs headless instead when Qt can only offer
// `offscreen` and the user did not ask for it.
[[noreturn]] void run_window(int argc, char** argv, const sigset_t& termination, const Launch& launch,
                             ConsoleView& console);

}  // namespace velarix
