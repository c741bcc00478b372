#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "os/files.hpp"

namespace velarix::os {

namespace fs = std::filesystem;

namespace {

std::runtime_error unreadable(const std::string& why) { return std::runtime_error("no se pudo leer (" + why + ")"); }

}  // namespace

// O_NONBLOCK keeps the open itself from waiting on a FIFO.
std::string read_regular_file(const fs::path& path, std::size_t max_bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw unreadable(std::strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) throw unreadable(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw unreadable("no es un archivo normal");
  std::string text;
  std::size_t want = max_bytes + 1;
  char buf[65536];
  while (text.size() < want) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, want - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw unreadable(std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

namespace {

// Every byte of `text` to `fd`, then to the disk: the rename that follows must never publish a
// file whose content is still only in memory.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fsync(fd) == 0;
}

}  // namespace

fs::path temporary_path_for(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(getpid());
  return tmp;
}

bool replace_file(const fs::path& path, const std::string& text) {
  // The name is this process's own; its threads take turns at it.
  static std::mutex turn;
  std::lock_guard hold(turn);
  fs::path tmp = temporary_path_for(path);
  // Whatever stands at the temporary name (a file left by a crash, or a link someone put
  // there) is removed, never written through; a folder there makes the write fail.
  unlink(tmp.c_str());
  struct stat st {};
  mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool written = write_all(fd, text);
  written = close(fd) == 0 && written;
  if (written && rename(tmp.c_str(), path.c_str()) == 0) return true;
  int err = errno;  // the caller's message says why
  unlink(tmp.c_str());
  errno = err;
  return false;
}

}  // namespace velarix::os
