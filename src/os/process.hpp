#pragma once
// How the process hears that it must end, and what it may hold: the parts of starting and ending
// that each operating system does its own way.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velarix::os {

// A process started with a standard stream closed (`2>&-`) hands that descriptor to the next
// file it opens, and whatever is written to the stream lands in that file (the lock file, the
// log). Opens the null device onto each of descriptors 0-2 that is closed (on Windows, onto each
// standard handle that is missing or no longer valid). Called first thing in main, before
// anything is opened.
void fill_closed_standard_streams();

// Termination requests (SIGINT and SIGTERM on POSIX) are kept from their default action and
// taken only by a TerminationWatcher. Called in main before any thread exists, so that every
// thread inherits it.
void hold_termination_requests();

// A termination request from inside the process, taken as one from outside: the window calls it
// when the session ends (log-off, shut-down), so that the end takes the same bounded close as a
// console's Ctrl+C or a SIGTERM. Needs hold_termination_requests first.
void request_termination();

// A reader of standard error that goes away costs log lines, never the process (SIGPIPE on
// POSIX).
void ignore_broken_pipe();

// Watches for termination requests on a thread of its own. The first runs `on_request` there;
// should a second come, or `deadline_sec` pass after the first with the process still there,
// `on_overdue(second_request)` runs (it is expected to end the process). Destroying the watcher
// stops it without running either.
class TerminationWatcher {
 public:
  TerminationWatcher(double deadline_sec, std::function<void()> on_request,
                     std::function<void(bool second_request)> on_overdue);
  ~TerminationWatcher();
  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The program's arguments in UTF-8, the program's name first. On POSIX they are argv as given;
// on Windows the narrow argv is in a code page, so they come from the wide command line.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Raises the limit of open files as far as this user may: every device, socket and thread
// costs descriptors, and a desktop's usual limit (1,024) is far below what the system allows.
// Returns a line for the log when it fails, else an empty text.
std::string raise_open_file_limit();

}  // namespace velarix::os
