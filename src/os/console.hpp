#pragma once
// Writing to standard error, which is shared with other processes: it cannot be made
// non-blocking, and a reader that stops reading must not hold the connector.
#include <atomic>
#include <string_view>

namespace velarix::os {

// Standard output and standard error take bytes as they are: a line ends in "\n" on every
// system (the C runtime on Windows would write "\r\n"). Called first thing in main, before
// anything is printed.
void use_binary_standard_streams();

// The descriptor of this process's standard error; -1 when there is none (a windowed program
// on Windows started without one).
int standard_error();

// Writes all of `data` to `fd`, waiting for room a short step at a time so that the wait ends
// soon after `stop` is set. False when it stopped, or the reader is gone or the descriptor broken.
bool write_interruptibly(int fd, std::string_view data, const std::atomic<bool>& stop);

// Called once `stop` is set: wakes every write_interruptibly under that flag that waits inside
// the system, and returns when none is left. Where the wait already looks at `stop` between
// short steps (POSIX), there is nothing to wake.
void end_writes(const std::atomic<bool>& stop);

}  // namespace velarix::os
