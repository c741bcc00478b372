#include "tools/out_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace velarix::tools {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
  throw std::runtime_error("cannot write " + path + ": " + reason);
}

void refuse_unless_plain(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;  // nothing there, or a link to nothing: the new file takes the name
    fail(path, std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) fail(path, "it is a folder");
  if (!S_ISREG(st.st_mode)) fail(path, "it is not a plain file (a device, a pipe or a socket); name a file");
}

// The temporary file being written, for the handler of the signals that end the lab: Ctrl+C,
// SIGTERM or a closed terminal in the middle of a large picture would otherwise leave it
// behind, as large as it had grown. Only what async-signal-safe code may read.
char pending_temp[PATH_MAX + 1];
volatile sig_atomic_t pending_armed = 0;
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_pending_temp_and_end(int sig) {
  if (pending_armed) ::unlink(pending_temp);
  // Then end by the same signal, as the lab would have without a file open.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// For one write: the handler takes the ending signals that would end the lab by default (one
// ignored, as under nohup, stays ignored), and the name is armed and disarmed with those
// signals held back, so the handler never removes a name the lab has not made or has already
// renamed to the file the user asked for.
class PendingTemp {
 public:
  PendingTemp() {
    sigemptyset(&ending_);
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
      sigaddset(&ending_, ENDING_SIGNALS[i]);
      struct sigaction action {};
      action.sa_handler = remove_pending_temp_and_end;
      sigemptyset(&action.sa_mask);
      installed_[i] = ::sigaction(ENDING_SIGNALS[i], nullptr, &previous_[i]) == 0 && previous_[i].sa_handler == SIG_DFL &&
                      ::sigaction(ENDING_SIGNALS[i], &action, nullptr) == 0;
    }
  }
  ~PendingTemp() {
    hold();
    pending_armed = 0;
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
      if (installed_[i]) ::sigaction(ENDING_SIGNALS[i], &previous_[i], nullptr);
    release();
  }
  PendingTemp(const PendingTemp&) = delete;
  PendingTemp& operator=(const PendingTemp&) = delete;

  // mkstemp on `pattern`, the name armed as soon as the file exists; -1 with errno on failure.
  int create(std::vector<char>& pattern) {
    hold();
    int fd = ::mkstemp(pattern.data());
    int error = errno;
    if (fd >= 0 && std::strlen(pattern.data()) < sizeof pending_temp) {
      std::memcpy(pending_temp, pattern.data(), std::strlen(pattern.data()) + 1);
      pending_armed = 1;
    }
    release();
    errno = error;
    return fd;
  }
  // Runs `done` (the rename, or the removal: 0 when the name is gone) and disarms the name in
  // the same step once it is gone.
  template <class F>
  int finish(F&& done) {
    hold();
    int result = done();
    int error = errno;
    if (result == 0) pending_armed = 0;
    release();
    errno = error;
    return result;
  }

 private:
  void hold() { ::pthread_sigmask(SIG_BLOCK, &ending_, &held_); }
  void release() { ::pthread_sigmask(SIG_SETMASK, &held_, nullptr); }

  sigset_t ending_{};
  sigset_t held_{};
  struct sigaction previous_[std::size(ENDING_SIGNALS)] {};
  bool installed_[std::size(ENDING_SIGNALS)] = {};
};

// The permissions a plainly created file gets: 0666 less the umask, which mkstemp does not apply.
mode_t created_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

void write_file_replacing(const std::string& path, const std::function<bool(std::FILE*, std::string& reason)>& write) {
  if (path.empty()) fail(path, "no file name");
  refuse_unless_plain(path);
  std::string pattern = path + ".tmp-XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  PendingTemp pending;
  int fd = pending.create(temp);
  if (fd < 0) fail(path, std::strerror(errno));
  const std::string temp_path(temp.data());
  ::fchmod(fd, created_mode());
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    int error = errno;
    ::close(fd);
    pending.finish([&] { return ::unlink(temp_path.c_str()); });
    fail(path, std::strerror(error));
  }
  std::string reason;
  bool written = false;
  try {
    written = write(file, reason);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (written && std::fflush(file) != 0) {
    written = false;
    reason = std::strerror(errno);
  }
  if (std::fclose(file) != 0 && written) {
    written = false;
    reason = std::strerror(errno);
  }
  if (written && pending.finish([&] { return ::rename(temp_path.c_str(), path.c_str()); }) != 0) {
    written = false;
    reason = std::strerror(errno);
  }
  if (!written) {
    pending.finish([&] { return ::unlink(temp_path.c_str()); });
    fail(path, reason.empty() ? "write failed" : reason);
  }
}

}  // namespace velarix::tools
