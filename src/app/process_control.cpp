#include "app/process_control.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <utility>

#include "app/headless_host.hpp"

namespace velarix {

namespace {

timespec to_timespec(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<std::time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

std::chrono::steady_clock::time_point deadline_after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// The pid the holder wrote into the lock file. The holder writes it right after taking the lock,
// so a copy that comes in between waits a moment for it.
std::string holder_pid(int fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    char buf[32];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return text;
    timespec pause{0, 10'000'000};
    nanosleep(&pause, nullptr);
  }
  return "desconocido";
}

}  // namespace

SettingsLock::SettingsLock(SettingsLock&& other) noexcept
    : state_(other.state_), line_(std::move(other.line_)), fd_(std::exchange(other.fd_, -1)) {}

SettingsLock& SettingsLock::operator=(SettingsLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    state_ = other.state_;
    line_ = std::move(other.line_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SettingsLock::~SettingsLock() {
  if (fd_ >= 0) close(fd_);
}

SettingsLock lock_settings(const std::filesystem::path& settings_file) {
  SettingsLock lock;
  // Without a settings file, or a config.json to become one, a copy has no server and no
  // devices: nothing it could do twice. Not locking then also keeps a copy started by root
  // without --settings from leaving a lock file beside /usr/bin/velarix-connector.
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(settings_file, ec) && !fs::exists(settings_file.parent_path() / CONFIG_FILE, ec)) return lock;
  fs::path lock_file = settings_file;
  lock_file += ".lock";
  int fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    lock.line_ = "No se pudo abrir " + lock_file.string() + " (" + std::strerror(errno) +
                 "): no se comprueba si otra copia usa " + settings_file.string();
    return lock;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      lock.state_ = SettingsLock::State::in_use;
      lock.line_ = "Otra copia del conector ya usa " + settings_file.string() + " (pid " + holder_pid(fd) +
                   "); esta copia termina";
    } else {
      lock.line_ = "No se pudo bloquear " + lock_file.string() + " (" + std::strerror(err) +
                   "): no se comprueba si otra copia usa " + settings_file.string();
    }
    close(fd);
    return lock;
  }
  lock.state_ = SettingsLock::State::held;
  lock.fd_ = fd;
  // Only the message of a second copy reads it: a failed write costs the pid there, nothing more.
  std::string pid = std::to_string(getpid()) + "\n";
  bool written = ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
  (void)written;
  return lock;
}

void log_start_notes(ConnectorApp& app, const char* reason, const Launch& launch) {
  if (reason) app.log(reason);
  for (const auto& note : launch.notes) app.log(note);
}

sigset_t block_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

SignalWatcher::SignalWatcher(sigset_t set, UiHost& host, std::function<void()> close, ConsoleView& console)
    : set_(set), host_(host), close_(std::move(close)), console_(console), thread_([this] { run(); }) {}

SignalWatcher::~SignalWatcher() {
  leaving_.store(true);
  // The thread waits for these signals only; one sent to it alone wakes it.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalWatcher::run() {
  int sig = 0;
  if (sigwait(&set_, &sig) != 0 || leaving_.load()) return;
  host_.post(close_);
  // The close normally ends the process well before the deadline; past it, or on a second
  // signal, the process ends here whatever holds the UI thread.
  auto deadline = deadline_after(SIGNAL_DEADLINE_SEC);
  bool second_signal = false;
  for (;;) {
    timespec left = to_timespec(deadline - std::chrono::steady_clock::now());
    if (sigtimedwait(&set_, nullptr, &left) >= 0) {
      second_signal = true;
      break;
    }
    if (errno != EINTR) break;  // EAGAIN: the deadline passed
  }
  if (leaving_.load()) return;
  if (!second_signal) console_.add_log(CLOSE_BUSY_LINE);
  console_.flush(0.02);
  std::_Exit(0);
}

void begin_close(ConnectorApp& app) { app.stop(); }

void finish(ConnectorApp& app, ConsoleView& console) {
  auto deadline = deadline_after(CLOSE_GRACE_SEC);
  // The goodbye may wait on a server that holds the request, and joining the link may wait on a
  // handler stuck where no stop signal reaches it (a slow name look-up): both happen on this
  // thread, which the process does not wait for past the deadline. `app` outlives it, as the
  // process ends without unwinding.
  auto ended = std::make_shared<std::promise<bool>>();
  std::future<bool> all_ended = ended->get_future();
  std::thread closer([&app, ended] {
    bool clean = false;
    try {
      clean = app.shutdown(CLOSE_GRACE_SEC);
    } catch (...) {
    }
    ended->set_value(clean);
  });
  bool clean = all_ended.wait_until(deadline) == std::future_status::ready && all_ended.get();
  // The drain is over: what the last moments logged (the link going down) goes out here.
  while (auto event = app.event_queue.get_nowait())
    if (event->kind == "log") console.add_log(event->text);
  if (!clean) console.add_log(CLOSE_BUSY_LINE);
  console.flush(LOG_FLUSH_SEC);
  std::_Exit(0);
}

void run_headless(const sigset_t& termination, const char* reason, const Launch& launch, ConsoleView& console) {
  console.set_show_rows(true);
  HeadlessHost host;
  ConnectorApp app(host, console, launch.settings);
  log_start_notes(app, reason, launch);
  SignalWatcher watcher(termination, host, [&] {
    begin_close(app);
    host.quit();
  }, console);
  host.run();
  finish(app, console);
}

}  // namespace velarix
