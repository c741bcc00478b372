#include "tools/stoppable_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velarix::tools {

namespace {

constexpr int WAIT_SLICE_MS = 100;
constexpr std::chrono::milliseconds GRACE_AFTER_STOP{500};
// A pipe that polls writable has room for at least this much, so a write of it does not wait
// (a terminal nearly always has, too).
constexpr std::size_t CHUNK = 512;
// Past this much unflushed text the stream writes it out by itself.
constexpr std::size_t BUFFER = 64 * 1024;

}  // namespace

StoppableOutput::StoppableOutput(int fd, const StopEvent& stop) : fd_(fd), stop_(stop) {}

StoppableOutput::~StoppableOutput() { write_out(); }

StoppableOutput::int_type StoppableOutput::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  pending_.push_back(traits_type::to_char_type(c));
  if (pending_.size() >= BUFFER) write_out();
  return c;
}

std::streamsize StoppableOutput::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<std::size_t>(n));
  if (pending_.size() >= BUFFER) write_out();
  return n;
}

int StoppableOutput::sync() {
  write_out();
  return 0;  // a stream that gave up stays usable: it only drops what it is given
}

void StoppableOutput::write_out() {
  std::size_t done = 0;
  while (done < pending_.size() && !gave_up_) {
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, WAIT_SLICE_MS);
    if (ready < 0 && errno != EINTR) {
      gave_up_ = true;
      failure_ = std::strerror(errno);
    } else if (ready > 0 && (p.revents & POLLNVAL)) {
      gave_up_ = true;
      failure_ = std::strerror(EBADF);
    } else if (ready > 0) {
      // An error or a hang-up comes back from the write itself.
      ssize_t n = ::write(fd_, pending_.data() + done, std::min(CHUNK, pending_.size() - done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        gave_up_ = true;
        failure_ = std::strerror(errno);
      }
    }
    if (!gave_up_ && stop_.is_set()) {
      const auto now = std::chrono::steady_clock::now();
      if (!give_up_at_) give_up_at_ = now + GRACE_AFTER_STOP;
      if (now >= *give_up_at_ && done < pending_.size()) gave_up_ = true;
    }
  }
  pending_.clear();
}

}  // namespace velarix::tools
