#pragma once
// How the process starts and ends, shared by the headless run and the window run.
//
// Closing, by the window's button or by a signal, has two halves. On the UI thread only the
// stop signal is set (begin_close), so the window never waits on the network. Once the UI loop
// has ended, finish() says goodbye to the server and joins the threads on a thread of its own,
// waits for it a bounded moment, and ends the process: no path takes longer than a second.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/connector_app.hpp"
#include "app/console_view.hpp"
#include "os/instance_lock.hpp"
#include "os/process.hpp"

namespace velarix {

// From the end of the UI loop: what the goodbye and the joins get, then what the log gets to
// reach standard error. Together well under a second.
inline constexpr double CLOSE_GRACE_SEC = 0.6;
inline constexpr double LOG_FLUSH_SEC = 0.2;
// From a termination signal to the end of the process, whatever the UI thread is doing.
inline constexpr double SIGNAL_DEADLINE_SEC = 0.95;

// The line that says the process ends with a thread still busy.
inline constexpr const char* CLOSE_BUSY_LINE = "Cierre: un hilo sigue ocupado; se termina igualmente";

// A copy that finds its settings in use ends with this status: the condition passes when the
// other copy ends, and the user service is told not to restart on it (EX_TEMPFAIL).
inline constexpr int EXIT_SETTINGS_IN_USE = 75;
// Bad command-line arguments.
inline constexpr int EXIT_USAGE = 2;
// --init could not write the settings file (EX_CANTCREAT).
inline constexpr int EXIT_CANNOT_WRITE = 73;
// The lock file is a link or not a plain file: someone has to look at it (EX_CONFIG). The user
// service restarts on it, so the connector comes back by itself once the file is removed.
inline constexpr int EXIT_LOCK_REFUSED = 78;

// True when the environment variable is set to a non-empty text (an empty DISPLAY names no
// display).
inline bool env_is_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

using os::SettingsLock;

// The lock of os::lock_settings, taken only when there are settings to share (the settings file
// or a config.json to become one); unchecked, with no line, otherwise.
SettingsLock lock_settings(const std::filesystem::path& settings_file);

// What a run is started with: where the settings are, and lines for the log that were found
// before the application existed (a lock that could not be taken).
struct Launch {
  SettingsLocation settings;
  std::vector<std::string> notes;
  SettingsLock* lock = nullptr;  // main's, for the process's whole life
};

// The first run wrote `file`, which did not exist at start, so nothing was locked: from now on
// it is this copy's, as if it had been there at start. True when `lock` holds it; false, with
// the line logged, when another copy took it meanwhile (this one must not connect then).
bool claim_settings(SettingsLock& lock, const std::filesystem::path& file, ConnectorApp& app);

// Without a server and without a window nobody can answer a setup dialog: the line that says
// which file to write, or the command that writes it.
std::string no_server_hint(const SettingsLocation& settings);

// Logs `reason` (why there is no window), when given, then the launch's notes.
void log_start_notes(ConnectorApp& app, const char* reason, const Launch& launch);

// Takes termination requests (os::TerminationWatcher). The first runs `close` on the UI thread,
// the same close as the window's button. Should the process still be there SIGNAL_DEADLINE_SEC
// later (a UI thread held up somewhere), or a second request come, it ends the process itself.
class SignalWatcher {
 public:
  SignalWatcher(UiHost& host, std::function<void()> close, ConsoleView& console);

 private:
  os::TerminationWatcher watcher_;
};

// The close hook's part on the UI thread: ConnectorApp::stop(), which sets the stop signal that
// every loop waits on and hands the goodbye and the engines' joins to a thread of its own.
// Nothing here waits; finish() does the rest.
void begin_close(ConnectorApp& app);

// Once the UI loop has ended: stops the app, says goodbye to the server and joins its threads
// on a thread of its own for at most CLOSE_GRACE_SEC, flushes the log for at most
// LOG_FLUSH_SEC, and ends the process without waiting further (worker threads behave as
// daemon threads).
[[noreturn]] void finish(ConnectorApp& app, ConsoleView& console);

// The run without a window; `reason`, when given, is logged first (why there is no window).
[[noreturn]] void run_headless(const char* reason, const Launch& launch,
                               ConsoleView& console);

}  // namespace velarix
