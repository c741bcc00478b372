#pragma once
// How the process starts and ends, shared by the headless run and the window module.
#include <signal.h>

#include <functional>

#include "app/connector_app.hpp"

namespace velarix {

// Set when the window could not be opened and the program was started again headless: the
// reason, for the first log line.
inline constexpr const char* WINDOW_ERROR_ENV = "VELARIX_WINDOW_ERROR";

// SIGINT and SIGTERM are blocked before any thread exists, so every thread inherits the mask,
// and taken by one thread with sigwait; returns the set to watch.
sigset_t block_termination_signals();

// On SIGINT or SIGTERM, runs `close` on the UI thread: the same close as the window's button.
void watch_signals(sigset_t set, UiHost& host, std::function<void()> close);

// Stops the app, gives its threads a moment, and ends the process without waiting further:
// worker threads behave as daemon threads.
[[noreturn]] void finish(ConnectorApp& app);

// The run without a window; `reason`, when given, is logged first (why there is no window).
int run_headless(const sigset_t& termination, const char* reason);

}  // namespace velarix
