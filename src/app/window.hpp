#pragma once
// The run with a window, as each system draws one: Qt on Linux (ui_qt), the Win32 API on
// Windows (ui_win32). Each implements these; main knows no more of either.
#include <filesystem>
#include <string>

#include "app/console_view.hpp"
#include "app/process_control.hpp"

namespace velarix::window {

// Whether a window may be opened at all (on Linux: a display is named); when not, the
// connector runs headless.
bool available();

// A copy started from the menu while another one runs would end with a line on a standard
// error nobody sees: it shows a box that names the settings file and the running copy's pid,
// and returns once the box is closed. On Windows, where the running copy's window can be
// found, that window is brought to the front instead.
void show_in_use_box(const std::string& program, const std::filesystem::path& settings_file, const std::string& pid);

// What --help says of this system, each ending in a line break but the footer's: where the
// settings are read from and when the run has no window; then how that is chosen or what else
// there is to know.
const char* help_places();
const char* help_footer();

// Shows the status window and runs until it is closed; runs headless instead when no window
// can be opened after all.
[[noreturn]] void run(const std::string& program, const Launch& launch, ConsoleView& console);

}  // namespace velarix::window
