// The one-instance lock on POSIX: flock on <settings>.lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <utility>

#include "os/instance_lock.hpp"

namespace velarix::os {

namespace {

// The pid of the process that holds the flock on `fd`, as the kernel lists it: right from the
// moment the lock is taken, and true even when the holder could not write its pid into the file.
std::string pid_from_kernel(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};
  char key[64];
  std::snprintf(key, sizeof key, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 4127 fe:00:10954089 0 EOF"; a waiter's line has "->".
    auto at = line.find(key);
    if (at == std::string::npos || line.find("->") != std::string::npos || line.find(" FLOCK ") == std::string::npos)
      continue;
    auto start = line.rfind(' ', at - 1);
    std::string pid = line.substr(start + 1, at - start - 1);
    if (!pid.empty() && pid != "0" && pid.find_first_not_of("0123456789") == std::string::npos) return pid;
  }
  return {};
}

// A pid and at most a line break: what a connector writes into the lock file, and so the only
// content that may be replaced (a lock file that was never written is empty).
bool holds_only_a_pid(const std::string& text) {
  std::string digits = text;
  if (!digits.empty() && digits.back() == '\n') digits.pop_back();
  return digits.size() <= 20 && digits.find_first_not_of("0123456789") == std::string::npos;
}

std::string read_head(int fd, std::size_t max) {
  std::string buf(max, '\0');
  ssize_t n = pread(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

// Which copy holds the lock: the kernel's word, else the pid the holder wrote into the file
// (right after taking the lock, so a copy that comes in between waits a moment for it).
std::string holder_pid(int fd) {
  if (std::string pid = pid_from_kernel(fd); !pid.empty()) return pid;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string text = read_head(fd, 31);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return text;
    timespec pause{0, 10'000'000};
    nanosleep(&pause, nullptr);
  }
  return "desconocido";
}

// The lock file, opened without following a link at its name and without waiting on whatever
// it is (O_NONBLOCK: a FIFO there would block the open for ever).
struct LockFile {
  int fd = -1;
  bool created = false;   // by this process, just now
  bool writable = false;
  int error = 0;          // the failed open's errno
  std::string refusal;    // why what is there is not used as a lock file
};

constexpr int LOCK_OPEN_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Read-only when this user may not write it: flock needs no more, so a lock file left by a copy
// run once as root still keeps two copies apart.
int open_existing(const std::filesystem::path& path, bool& writable) {
  int fd = open(path.c_str(), O_RDWR | LOCK_OPEN_FLAGS);
  writable = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) fd = open(path.c_str(), O_RDONLY | LOCK_OPEN_FLAGS);
  return fd;
}

std::string refusal_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "es un enlace simbólico";
  if (!S_ISREG(st.st_mode)) return "no es un archivo normal";
  if (st.st_nlink != 1) return "es un enlace duro a otro archivo";
  return {};
}

LockFile open_lock_file(const std::filesystem::path& path) {
  LockFile f;
  struct stat st {};
  // Refused before any open: opening a device node can itself do something.
  if (lstat(path.c_str(), &st) == 0 && !(f.refusal = refusal_of(st)).empty()) return f;
  f.fd = open_existing(path, f.writable);
  if (f.fd < 0 && errno == ENOENT) {
    f.fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | LOCK_OPEN_FLAGS, 0644);
    f.created = f.writable = f.fd >= 0;
    // Another copy created it in between (or something was put there): use what is there now.
    if (f.fd < 0 && errno == EEXIST) f.fd = open_existing(path, f.writable);
  }
  if (f.fd < 0) {
    f.error = errno;
    if (f.error == ELOOP) f.refusal = "es un enlace simbólico";
    return f;
  }
  // What was opened decides, whatever the name pointed to a moment before.
  if (fstat(f.fd, &st) != 0) {
    f.error = errno;
  } else {
    f.refusal = refusal_of(st);
  }
  if (f.error || !f.refusal.empty()) {
    close(f.fd);
    f.fd = -1;
  }
  return f;
}

}  // namespace

SettingsLock::SettingsLock(SettingsLock&& other) noexcept
    : state_(other.state_),
      line_(std::move(other.line_)),
      holder_(std::move(other.holder_)),
      handle_(std::exchange(other.handle_, -1)) {}

SettingsLock& SettingsLock::operator=(SettingsLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) close(static_cast<int>(handle_));
    state_ = other.state_;
    line_ = std::move(other.line_);
    holder_ = std::move(other.holder_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

SettingsLock::~SettingsLock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

SettingsLock lock_settings(const std::filesystem::path& settings_file) {
  SettingsLock lock;
  std::filesystem::path lock_file = settings_file;
  lock_file += ".lock";
  LockFile file = open_lock_file(lock_file);
  if (!file.refusal.empty()) {
    lock.state_ = SettingsLock::State::refused;
    lock.line_ = "No se usa " + lock_file.string() + " (" + file.refusal +
                 "): esta copia termina; borre ese archivo para iniciar el conector";
    return lock;
  }
  if (file.fd < 0) {
    lock.line_ = "No se pudo abrir " + lock_file.string() + " (" + std::strerror(file.error) +
                 "): no se comprueba si otra copia usa " + settings_file.string();
    return lock;
  }
  int fd = file.fd;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      lock.state_ = SettingsLock::State::in_use;
      lock.holder_ = holder_pid(fd);
      lock.line_ = "Otra copia del conector ya usa " + settings_file.string() + " (pid " + lock.holder_ +
                   "); esta copia termina";
    } else {
      lock.line_ = "No se pudo bloquear " + lock_file.string() + " (" + std::strerror(err) +
                   "): no se comprueba si otra copia usa " + settings_file.string();
    }
    close(fd);
    return lock;
  }
  lock.state_ = SettingsLock::State::held;
  lock.handle_ = fd;
  // The pid goes only into a file a connector made: one created just now, or one that holds
  // nothing but an earlier copy's pid. Only the message of a second copy reads it, and that
  // asks the kernel first: a failed or skipped write costs nothing more.
  if (file.writable && (file.created || holds_only_a_pid(read_head(fd, 32)))) {
    std::string pid = std::to_string(getpid()) + "\n";
    bool written = ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
    (void)written;
  }
  return lock;
}

}  // namespace velarix::os
