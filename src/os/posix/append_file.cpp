// Appending on POSIX: one write(2) per line on an O_APPEND descriptor, so lines of several
// processes never overlap; flock for the turn-over.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/append_file.hpp"

namespace velarix::os {

namespace {

std::string refusal_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "es un enlace simbólico";
  if (!S_ISREG(st.st_mode)) return "no es un archivo normal";
  if (st.st_nlink > 1) return "es un enlace duro a otro archivo";
  return {};
}

std::string reason(int err) { return std::strerror(err); }

}  // namespace

std::string append_refusal(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  return refusal_of(st);
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
  if (handle_ == -1) return;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
  locked_ = false;
}

AppendFile::Opened AppendFile::open(const std::filesystem::path& path, std::string& why) {
  close();
  why = append_refusal(path);
  if (!why.empty()) return Opened::refused;
  // What is looked at above may change before the open: O_NOFOLLOW refuses a link put there
  // meanwhile, O_NONBLOCK keeps a FIFO from holding the open, and fstat decides below. Read
  // access tells whether the last line was ended; a file that may only be written is written.
  constexpr int flags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), O_RDWR | flags, 0666);
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | flags, 0666);
  if (fd < 0) {
    int err = errno;
    why = err == ELOOP ? "es un enlace simbólico" : reason(err);
    return err == ELOOP ? Opened::refused : Opened::failed;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    why = reason(errno);
    ::close(fd);
    return Opened::failed;
  }
  why = refusal_of(st);
  if (!why.empty()) {
    ::close(fd);
    return Opened::refused;
  }
  fcntl(fd, F_SETFL, O_APPEND);  // a plain file: writes never wait, and must never be cut for it
  handle_ = fd;
  return Opened::ok;
}

std::size_t AppendFile::append(std::string_view data, std::string& error) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? reason(errno) : reason(ENOSPC);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::uintmax_t AppendFile::size() const {
  struct stat st {};
  if (handle_ == -1 || fstat(static_cast<int>(handle_), &st) != 0) return 0;
  return static_cast<std::uintmax_t>(st.st_size);
}

bool AppendFile::ends_line() const {
  struct stat st {};
  if (handle_ == -1 || fstat(static_cast<int>(handle_), &st) != 0) return false;
  if (st.st_size == 0) return true;
  char last = 0;
  return pread(static_cast<int>(handle_), &last, 1, st.st_size - 1) == 1 && last == '\n';
}

bool AppendFile::is_at(const std::filesystem::path& path) const {
  struct stat here {}, there {};
  return handle_ != -1 && fstat(static_cast<int>(handle_), &here) == 0 && lstat(path.c_str(), &there) == 0 &&
         here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}

bool AppendFile::try_lock() {
  if (handle_ == -1) return true;
  if (flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) {
    locked_ = true;
    return true;
  }
  return errno != EWOULDBLOCK;
}

void AppendFile::unlock() {
  if (!locked_) return;
  flock(static_cast<int>(handle_), LOCK_UN);
  locked_ = false;
}

bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  error = reason(errno);
  return false;
}

}  // namespace velarix::os
