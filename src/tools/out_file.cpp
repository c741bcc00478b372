#include "tools/out_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  int fd = ::mkstemp(temp.data());
  if (fd < 0) fail(path, std::strerror(errno));
  const std::string temp_path(temp.data());
  ::fchmod(fd, created_mode());
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    int error = errno;
    ::close(fd);
    ::unlink(temp_path.c_str());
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
  if (written && ::rename(temp_path.c_str(), path.c_str()) != 0) {
    written = false;
    reason = std::strerror(errno);
  }
  if (!written) {
    ::unlink(temp_path.c_str());
    fail(path, reason.empty() ? "write failed" : reason);
  }
}

}  // namespace velarix::tools
