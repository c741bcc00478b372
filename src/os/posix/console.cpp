#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/console.hpp"

namespace velarix::os {

namespace {
// How often a writer waiting for room looks whether it should give up.
constexpr int POLL_STEP_MS = 50;
}  // namespace

// POSIX streams never translate line ends.
void use_binary_standard_streams() {}

int standard_error() { return STDERR_FILENO; }

bool write_interruptibly(int fd, std::string_view data, const std::atomic<bool>& stop) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (stop.load()) return false;
    // Waiting for room here, not inside write(2), keeps the wait interruptible: the descriptor
    // is shared with other processes, so it cannot be made non-blocking.
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, POLL_STEP_MS);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    // Room reported for a pipe is at least PIPE_BUF bytes: a chunk of that size never blocks.
    std::size_t chunk = std::min<std::size_t>(data.size() - done, PIPE_BUF);
    ssize_t n = ::write(fd, data.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;  // the reader is gone (EPIPE), the descriptor is closed or broken
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void end_writes(const std::atomic<bool>&) {}

}  // namespace velarix::os
