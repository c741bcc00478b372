#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "os/private_file.hpp"

namespace velarix::os {

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::runtime_error refused(const std::string& why) { return std::runtime_error(why); }

}  // namespace

std::optional<std::string> read_private_file(const fs::path& path, std::size_t max_bytes) {
  // O_NOFOLLOW refuses a symbolic link at the name itself; O_NONBLOCK keeps a FIFO from holding
  // the open.
  Fd file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw refused("es un enlace simbólico");
    throw refused(std::strerror(errno));
  }
  struct stat st {};
  if (fstat(file.fd, &st) != 0) throw refused(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw refused("no es un archivo normal");
  if (st.st_uid != geteuid()) throw refused("es de otro usuario");
  // A second name could sit in a folder others may read, or be one they made to learn the key.
  if (st.st_nlink != 1) throw refused("tiene más de un nombre");
  if (st.st_mode & 077) throw refused("otros usuarios pueden leerlo");
  std::string text;
  std::size_t want = max_bytes + 1;
  char buf[4096];
  while (text.size() < want) {
    ssize_t n = read(file.fd, buf, std::min(sizeof buf, want - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw refused(std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::string create_private_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return ec.message();
  // A name of its own, so that two copies creating the file at once never write into one.
  std::string suffix;
  for (unsigned char b : random_bytes(4)) suffix += "0123456789abcdef"[b >> 4], suffix += "0123456789abcdef"[b & 15];
  fs::path tmp = path;
  tmp += ".tmp-" + suffix;
  // O_EXCL with O_CREAT fails on anything at the name, a dangling link included; the mode is
  // set again after the open, as the umask could only have taken bits away, never added any.
  std::string why;
  {
    Fd file{open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) return std::strerror(errno);
    bool ok = fchmod(file.fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
      ssize_t n = write(file.fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (!(ok && fsync(file.fd) == 0)) why = std::strerror(errno);
  }
  if (why.empty()) {
    // Given its name only where nothing stands. Where the file system cannot rename that way, a
    // second hard link does the same (it fails on an existing name too).
    if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EINVAL || errno == ENOSYS) {
      if (link(tmp.c_str(), path.c_str()) == 0) {
        unlink(tmp.c_str());
        return {};
      }
    }
    why = std::strerror(errno);
  }
  unlink(tmp.c_str());
  return why;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = getrandom(out.data() + done, count - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("no hay datos aleatorios del sistema (") + std::strerror(errno) + ")");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace velarix::os
