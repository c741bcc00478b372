// The process on POSIX: closed standard streams filled at start; SIGINT and SIGTERM blocked in
// every thread and taken by one with sigwait.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "os/process.hpp"

namespace velarix::os {

namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

timespec to_timespec(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<std::time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

}  // namespace

void fill_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are open by now.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

void hold_termination_requests() {
  sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// To the process, not to this thread (as raise() would): every thread blocks SIGTERM, so a
// signal sent to one thread would stay pending there, where the watcher's sigwait never sees it.
void request_termination() { kill(getpid(), SIGTERM); }

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

struct TerminationWatcher::Impl {
  double deadline_sec;
  std::function<void()> on_request;
  std::function<void(bool)> on_overdue;
  std::atomic<bool> leaving{false};
  std::thread thread;

  void run() {
    sigset_t set = termination_set();
    int sig = 0;
    if (sigwait(&set, &sig) != 0 || leaving.load()) return;
    on_request();
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(deadline_sec));
    bool second = false;
    for (;;) {
      timespec left = to_timespec(deadline - std::chrono::steady_clock::now());
      if (sigtimedwait(&set, nullptr, &left) >= 0) {
        second = true;
        break;
      }
      if (errno != EINTR) break;  // EAGAIN: the deadline passed
    }
    if (leaving.load()) return;
    on_overdue(second);
  }
};

TerminationWatcher::TerminationWatcher(double deadline_sec, std::function<void()> on_request,
                                       std::function<void(bool)> on_overdue)
    : impl_(new Impl{deadline_sec, std::move(on_request), std::move(on_overdue), {}, {}}) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

TerminationWatcher::~TerminationWatcher() {
  impl_->leaving.store(true);
  // The thread waits for these signals only; one sent to it alone wakes it.
  pthread_kill(impl_->thread.native_handle(), SIGTERM);
  impl_->thread.join();
}

std::string raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur >= limit.rlim_max) return {};
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return {};
  }
  return std::string("No se pudo subir el límite de archivos abiertos (") + std::strerror(errno) + ")";
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.empty()) arguments.emplace_back("velarix-connector");
  return arguments;
}

}  // namespace velarix::os
