// Termination on Windows: a console control handler (Ctrl+C, Ctrl+Break, the console closed,
// log-off, shut-down) and os::request_termination (the window's end of session) each count one
// request on a semaphore, which one thread waits on.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <chrono>
#include <thread>

#include "os/process.hpp"
#include "os/windows/text.hpp"

namespace velarix::os {

namespace {

// Counts the requests not yet taken. A request that comes before any watcher exists waits here,
// as a blocked signal waits on POSIX.
HANDLE requests() {
  static const HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1024, nullptr);
  return semaphore;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ReleaseSemaphore(requests(), 1, nullptr);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ReleaseSemaphore(requests(), 1, nullptr);
      // Windows ends the process as soon as this returns (and by itself some seconds later
      // anyway): waiting here gives the bounded close its time, and that close ends the
      // process well before this wait does.
      Sleep(5000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// A handle value the parent handed over but that names nothing (closed before the start) would
// be given again to the next handle opened, and the C runtime's descriptor 0-2 likewise.
void fill_closed_standard_streams() {
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    HANDLE h = GetStdHandle(which[fd]);
    bool usable = h != nullptr && h != INVALID_HANDLE_VALUE;
    if (usable) {
      SetLastError(NO_ERROR);
      usable = GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
    }
    if (usable) continue;
    int null = _open("NUL", _O_RDWR | _O_BINARY);
    if (null < 0) continue;
    if (null != fd) {
      _dup2(null, fd);
      _close(null);
    }
    SetStdHandle(which[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  }
}

void hold_termination_requests() {
  requests();
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void request_termination() { ReleaseSemaphore(requests(), 1, nullptr); }

// Windows has no SIGPIPE: a write to a pipe whose reader is gone fails with ERROR_NO_DATA (or
// ERROR_BROKEN_PIPE), which the writer takes as a lost line.
void ignore_broken_pipe() {}

struct TerminationWatcher::Impl {
  double deadline_sec;
  std::function<void()> on_request;
  std::function<void(bool)> on_overdue;
  HANDLE leave;  // set when the watcher goes
  std::thread thread;

  // True when a request came before `timeout_ms`; false when it passed or the watcher goes.
  bool wait_request(DWORD timeout_ms, bool& leaving) {
    HANDLE handles[] = {leave, requests()};  // leaving first: it wins when both are signalled
    DWORD got = WaitForMultipleObjects(2, handles, FALSE, timeout_ms);
    leaving = got == WAIT_OBJECT_0;
    return got == WAIT_OBJECT_0 + 1;
  }

  void run() {
    bool leaving = false;
    if (!wait_request(INFINITE, leaving) || leaving) return;
    on_request();
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(deadline_sec));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    bool second = wait_request(static_cast<DWORD>(left > 0 ? left : 0), leaving);
    if (leaving) return;
    on_overdue(second);
  }
};

TerminationWatcher::TerminationWatcher(double deadline_sec, std::function<void()> on_request,
                                       std::function<void(bool)> on_overdue)
    : impl_(new Impl{deadline_sec, std::move(on_request), std::move(on_overdue), CreateEventW(nullptr, TRUE, FALSE, nullptr), {}}) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

TerminationWatcher::~TerminationWatcher() {
  SetEvent(impl_->leave);
  impl_->thread.join();
  CloseHandle(impl_->leave);
}

std::vector<std::string> command_line_arguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) arguments.push_back(windows::utf8_from_wide(wide[i]));
    LocalFree(wide);
  }
  if (arguments.empty()) arguments.emplace_back("velarix-connector");
  return arguments;
}

// Sockets and handles have no per-process limit here that a connector could reach; the C
// runtime's limit on stdio streams does not apply, as nothing opens that many.
std::string raise_open_file_limit() { return {}; }

}  // namespace velarix::os
