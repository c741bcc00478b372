// Standard error on Windows. A console takes UTF-16 (WriteConsoleW), whatever its code page;
// a pipe or a file takes the UTF-8 bytes as they are, each line ending in "\n" as on POSIX.
//
// A pipe on Windows cannot say how much room it has, and a write to a full one waits inside
// WriteFile, where no flag reaches it; standard error is shared with other processes, so its
// pipe cannot be switched to PIPE_NOWAIT either. The data goes out in slices with `stop`
// looked at between them, and each writing thread is listed while it writes, so that
// end_writes can cancel the slice it waits in (CancelSynchronousIo): a reader that never
// reads again holds the writer only until the stop.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "os/console.hpp"
#include "os/windows/text.hpp"

namespace velarix::os {

namespace {

// Small enough to fit in any pipe's buffer once the reader has taken what was there before.
constexpr std::size_t SLICE_BYTES = 4096;

HANDLE handle_of(int fd) {
  // Standard error straight from the system: a windowed program started without one has no
  // descriptor 2 worth asking the C runtime about.
  if (fd == 2) return GetStdHandle(STD_ERROR_HANDLE);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

struct Writing {
  const std::atomic<bool>* stop;
  HANDLE thread;
};

std::mutex writing_mutex;
std::vector<Writing> writing;  // the threads inside a write now

// Lists the calling thread for the length of one write.
class WritingHere {
 public:
  explicit WritingHere(const std::atomic<bool>& stop) {
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, GetCurrentThread(), self, &thread_, 0, FALSE, DUPLICATE_SAME_ACCESS)) return;
    std::lock_guard lock(writing_mutex);
    writing.push_back({&stop, thread_});
  }
  ~WritingHere() {
    if (thread_ == nullptr) return;
    {
      std::lock_guard lock(writing_mutex);
      std::erase_if(writing, [this](const Writing& w) { return w.thread == thread_; });
    }
    CloseHandle(thread_);
  }
  WritingHere(const WritingHere&) = delete;
  WritingHere& operator=(const WritingHere&) = delete;

 private:
  HANDLE thread_ = nullptr;
};

bool write_console(HANDLE console, std::string_view data, const std::atomic<bool>& stop) {
  std::wstring text = windows::wide_from_utf8(data);
  std::size_t done = 0;
  while (done < text.size()) {
    if (stop.load()) return false;
    DWORD n = 0;
    DWORD ask = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, SLICE_BYTES));
    if (!WriteConsoleW(console, text.data() + done, ask, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

namespace {

bool has_handle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace

// Only where the system gave a handle: the C runtime has no usable descriptor otherwise.
void use_binary_standard_streams() {
  if (has_handle(STD_OUTPUT_HANDLE)) _setmode(1, _O_BINARY);
  if (has_handle(STD_ERROR_HANDLE)) _setmode(2, _O_BINARY);
}

int standard_error() {
  if (!has_handle(STD_ERROR_HANDLE)) return -1;
  // The C runtime's text mode would write "\r\n" for whatever else goes through stderr.
  _setmode(2, _O_BINARY);
  return 2;
}

bool write_interruptibly(int fd, std::string_view data, const std::atomic<bool>& stop) {
  HANDLE h = handle_of(fd);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  WritingHere listed(stop);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return write_console(h, data, stop);
  std::size_t done = 0;
  while (done < data.size()) {
    if (stop.load()) return false;
    DWORD n = 0;
    DWORD ask = static_cast<DWORD>(std::min(data.size() - done, SLICE_BYTES));
    // Fails with ERROR_NO_DATA or ERROR_BROKEN_PIPE once the reader is gone, and with
    // ERROR_OPERATION_ABORTED when end_writes cancels the wait.
    if (!WriteFile(h, data.data() + done, ask, &n, nullptr)) return false;
    done += n;
  }
  return true;
}

void end_writes(const std::atomic<bool>& stop) {
  for (;;) {
    bool waiting = false;
    {
      std::lock_guard lock(writing_mutex);
      for (const Writing& w : writing) {
        if (w.stop != &stop) continue;
        waiting = true;
        // Nothing to cancel while the thread is between two slices; it sees `stop` there,
        // or this loop comes back before it can wait long.
        CancelSynchronousIo(w.thread);
      }
    }
    if (!waiting) return;
    Sleep(1);
  }
}

}  // namespace velarix::os
