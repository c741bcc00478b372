/*
 * Runs a program as a child on Windows with its streams on anonymous pipes or, for a Linux program
 * under Wine, on loopback sockets. The constructor finds the program, looks at its first bytes and
 * either starts it or hands over to start_unix(); unix_child then tells the other methods which of
 * Native's fields to use. Starts take turns under one mutex, because CreateProcessW here passes on
 * whatever handle is inheritable at that moment. The exit status is stored when the end is first
 * seen, so later calls return the same value.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <cwctype>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/child_process.hpp"
#include "support/sockets.hpp"

namespace velarix::test {

namespace {

// The first call only measures, the second converts into a string of that size. Empty text returns
// early because the conversion treats a length of 0 as an error.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text, std::size_t size) {
  if (size == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code) { return "error " + std::to_string(code); }

// One argument as the C runtime's command-line parser reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An empty argument needs quotes too; without them it would vanish from the line and shift those
  // after it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Backslashes are held back until the next character is known, since they are special only
  // before a quote. A run of 2 before a quote becomes 2 * 2 + 1 = 5, the last one escaping the
  // quote; a run of 2 before a letter stays 2.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The environment block: sorted by name without regard to case, as Windows expects.
std::wstring environment_block(const std::map<std::string, std::string>& env) {
  std::vector<std::wstring> lines;
  for (const auto& [k, v] : env) lines.push_back(wide(k) + L"=" + wide(v));
  // The map orders names by their bytes, which puts "PATH" before "a"; compared in upper case, "a"
  // comes first.
  auto upper_name = [](const std::wstring& line) {
    std::wstring name = line.substr(0, line.find(L'='));
    for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
    return name;
  };
  std::sort(lines.begin(), lines.end(), [&](const std::wstring& a, const std::wstring& b) {
    return upper_name(a) < upper_name(b);
  });
  std::wstring block;
  for (const auto& l : lines) block += l + L'\0';
  // One more null ends the block: A=1 and B=2 give "A=1", null, "B=2", null, null.
  block += L'\0';
  return block;
}

std::wstring program_path(const std::string& name) {
  std::wstring w = wide(name);
  if (w.find_first_of(L"/\\") != std::wstring::npos) return w;
  wchar_t found[MAX_PATH * 4];
  DWORD n = SearchPathW(nullptr, w.c_str(), L".exe", static_cast<DWORD>(std::size(found)), found, nullptr);
  // A result of 0 means not found. When the buffer is too small, the result is the size needed, so
  // it is not below the buffer's own.
  if (n == 0 || n >= std::size(found)) throw std::runtime_error("cannot start " + name + ": not found on PATH");
  return found;
}

HANDLE inheritable_copy(HANDLE h) {
  HANDLE copy = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

// Only one program is started at a time: the ends meant for it are inheritable just then, so no
// other program started by the suite keeps a copy (and a reader never sees its pipe end).
std::mutex& start_mutex() {
  static std::mutex m;
  return m;
}

// A program of the machine under Wine (an ELF file or a script, such as Linux's node): Wine starts
// it, but hands it no pipe as standard input or output and no process handle to wait on or end.
// So it gets connected loopback sockets as its standard streams (Wine passes those on), its
// process id from the shell that starts it, and is checked and ended through /bin/kill.
bool is_unix_program(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  char head[4] = {};
  in.read(head, sizeof head);
  // Goes by gcount, because a file of two or three bytes fails the read yet may still begin with
  // "#!". A file that cannot be opened gives 0 and counts as no Linux program.
  return (in.gcount() == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') ||
         (in.gcount() >= 2 && head[0] == '#' && head[1] == '!');
}

// "Z:/usr/bin/node" or "Z:\usr\bin\node": drive Z: is the machine's root under Wine.
std::string unix_path(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path.erase(0, 2);
  return path;
}

// Both ends of a loopback TCP connection: `mine` for this process, `theirs` for the child.
bool socket_pair(sock::Socket& mine, sock::Socket& theirs) {
  int port = 0;
  sock::Socket listener = sock::listen_loopback(1, port);
  if (listener == sock::INVALID) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  mine = sock::open(SOCK_STREAM);
  // The connection completes in the listener's queue before it is accepted, so a single thread can
  // connect first and accept afterwards.
  bool ok = mine != sock::INVALID && ::connect(mine, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  theirs = ok ? sock::accept(listener) : sock::INVALID;
  sock::close(listener);
  if (theirs == sock::INVALID) {
    sock::close(mine);
    return false;
  }
  return true;
}

// Runs a program of the machine and waits for it: its exit status, or -1.
int run_unix(const std::vector<std::string>& argv) {
  using Spawn = LONG (*)(char* const*, int);
  static const auto spawn =
      reinterpret_cast<Spawn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
  if (!spawn) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return static_cast<int>(spawn(args.data(), 1));
}

}  // namespace

// A Windows program uses process, pid, input and output; a Linux one under Wine uses the unix
// fields with pending and killed. Both share status, which stays empty until the end is seen.
struct Process::Native {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  std::optional<int> status;
  // A program of the machine under Wine (see is_unix_program).
  bool unix_child = false;
  long unix_pid = 0;
  sock::Socket unix_input = sock::INVALID;
  sock::Socket unix_output = sock::INVALID;
  std::string pending;  // output read with the process id line
  bool killed = false;
};

namespace {

void fill_pipe_handle(HANDLE pipe) {
  // PIPE_NOWAIT makes a write to a full pipe return at once, possibly as a success with 0 bytes,
  // hence the tests of written. Blocking mode is put back at the end, so that the program's own
  // writes wait for room.
  DWORD nowait = PIPE_READMODE_BYTE | PIPE_NOWAIT, wait = PIPE_READMODE_BYTE | PIPE_WAIT;
  SetNamedPipeHandleState(pipe, &nowait, nullptr, nullptr);
  char block[4096];
  std::fill(std::begin(block), std::end(block), '.');
  DWORD written = 0;
  while (WriteFile(pipe, block, sizeof block, &written, nullptr) && written > 0) {
  }
  while (WriteFile(pipe, block, 1, &written, nullptr) && written > 0) {
  }
  SetNamedPipeHandleState(pipe, &wait, nullptr, nullptr);
}

}  // namespace

void fill_pipe(int fd) { fill_pipe_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd))); }

Process::Process(const ProcessLaunch& launch) : native_(std::make_unique<Native>()) {
  std::wstring application = program_path(launch.argv.at(0));
  if (is_unix_program(application)) {
    start_unix(launch);
    return;
  }
  std::wstring command_line;
  for (const auto& a : launch.argv) append_quoted(command_line, wide(a));
  std::wstring env_block;
  if (launch.env) env_block = environment_block(*launch.env);
  std::wstring cwd = wide(launch.cwd);

  std::lock_guard lock(start_mutex());
  HANDLE out_read = nullptr, out_write = nullptr, in_read = nullptr, in_write = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&out_read, &out_write, &inherit, 1 << 16))
    throw std::runtime_error("pipe: " + error_text(GetLastError()));
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  if (launch.input_pipe) {
    if (!CreatePipe(&in_read, &in_write, &inherit, 1 << 16)) {
      CloseHandle(out_read);
      CloseHandle(out_write);
      throw std::runtime_error("pipe: " + error_text(GetLastError()));
    }
    // If the program inherited this end as well, its input would not end even after close_input().
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  } else {
    in_read = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                          nullptr);
  }
  if (launch.output_full) fill_pipe_handle(out_write);
  // The test's own standard error need not be inheritable, so the program gets a copy that is,
  // closed here after the start.
  HANDLE err = launch.errors_to_output ? out_write : inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // A process group of its own, so a console break can be sent to this program alone.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  // The command line is passed as a writable buffer, since CreateProcessW may change it in place.
  // TRUE for inheritance is what lets the stream handles through.
  BOOL ok = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                           launch.env ? env_block.data() : nullptr, cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  // Taken before the closing calls below, which may replace it.
  DWORD error = GetLastError();
  // With this write end still open, PeekNamedPipe would not fail after the program's end, and
  // read_output() could not report it.
  CloseHandle(out_write);
  if (in_read) CloseHandle(in_read);
  if (!launch.errors_to_output && err) CloseHandle(err);
  if (!ok) {
    CloseHandle(out_read);
    if (in_write) CloseHandle(in_write);
    throw std::runtime_error("cannot start " + launch.argv[0] + ": " + error_text(error));
  }
  CloseHandle(pi.hThread);
  native_->process = pi.hProcess;
  native_->pid = pi.dwProcessId;
  native_->input = in_write;
  native_->output = out_read;
}

void Process::start_unix(const ProcessLaunch& launch) {
  Native& n = *native_;
  n.unix_child = true;
  // sh -c 'echo $$; exec "$@"' sh [/usr/bin/env NAME=VALUE...] PROGRAM ARGS...: the shell's
  // process id is the program's, and the variables the test set reach it.
  std::vector<std::string> argv = {"sh", "-c", launch.errors_to_output ? "echo $$; exec \"$@\" 2>&1" : "echo $$; exec \"$@\"",
                                   "sh"};
  if (launch.env) {
    // env adds to the environment the program inherits, so only new or changed pairs are listed.
    // With A=1 and B=2 here, a request for A=1, B=3 and C=4 lists B=3 and C=4; with nothing to
    // list, env is left out.
    auto here = current_environment();
    std::vector<std::string> set;
    for (const auto& [k, v] : *launch.env)
      if (auto it = here.find(k); it == here.end() || it->second != v) set.push_back(k + "=" + v);
    if (!set.empty()) {
      argv.push_back("/usr/bin/env");
      argv.insert(argv.end(), set.begin(), set.end());
    }
  }
  argv.push_back(unix_path(launch.argv[0]));
  argv.insert(argv.end(), launch.argv.begin() + 1, launch.argv.end());
  std::wstring command_line;
  for (const auto& a : argv) append_quoted(command_line, wide(a));
  std::wstring cwd = wide(launch.cwd);

  sock::Socket in_theirs = sock::INVALID, out_theirs = sock::INVALID;
  if (!socket_pair(n.unix_input, in_theirs) || !socket_pair(n.unix_output, out_theirs))
    throw std::runtime_error("cannot start " + launch.argv[0] + ": no loopback connection for its streams");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = reinterpret_cast<HANDLE>(in_theirs);
  si.hStdOutput = reinterpret_cast<HANDLE>(out_theirs);
  si.hStdError = launch.errors_to_output ? reinterpret_cast<HANDLE>(out_theirs) : GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  BOOL ok;
  DWORD error;
  {
    // As Windows programs get theirs: inheritable for the moment of the start only.
    std::lock_guard lock(start_mutex());
    for (sock::Socket t : {in_theirs, out_theirs})
      SetHandleInformation(reinterpret_cast<HANDLE>(t), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ok = CreateProcessW(L"Z:\\bin\\sh", command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    error = GetLastError();
  }
  // Leaves the remaining copies to the program, so their closing when it exits reaches this side
  // as the end of the output.
  sock::close(in_theirs);
  sock::close(out_theirs);
  // Shutting the connection down gives the program an end of input at its first read instead of a
  // wait for data.
  if (!launch.input_pipe) {
    sock::shutdown_both(n.unix_input);
    sock::close(n.unix_input);
    n.unix_input = sock::INVALID;
  }
  if (!ok) throw std::runtime_error("cannot start " + launch.argv[0] + ": " + error_text(error));
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);  // stands for nothing that can be waited on
  // The first line is the process id.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string head;
  // Stops at the first newline, at a closed connection or after 20 seconds. The shell prints its
  // line before exec, so it comes ahead of the program's own output.
  while (head.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char buf[256];
    if (!sock::readable(n.unix_output, 100)) continue;
    long got = sock::recv_some(n.unix_output, buf, sizeof buf);
    if (got <= 0) break;
    head.append(buf, static_cast<std::size_t>(got));
  }
  auto nl = head.find('\n');
  if (nl == std::string::npos) throw std::runtime_error("cannot start " + launch.argv[0] + ": no process id from sh");
  // From "4711\nready" the id becomes 4711, and "ready" stays in pending for read_output().
  n.unix_pid = std::stol(head.substr(0, nl));
  n.pending = head.substr(nl + 1);
}

Process::~Process() {
  if (!try_wait()) {
    kill();
    wait();
  }
  close_input();
  close_output();
  // Closed last, because try_wait(), kill() and wait() above still need the handle.
  if (native_->process) CloseHandle(native_->process);
}

long Process::id() const { return native_->unix_child ? native_->unix_pid : static_cast<long>(native_->pid); }

bool Process::write_input(const std::string& data) {
  std::size_t sent = 0;
  if (native_->unix_child) {
    while (sent < data.size()) {
      long n = sock::send_some(native_->unix_input, data.data() + sent, data.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  while (sent < data.size()) {
    DWORD n = 0;
    if (!WriteFile(native_->input, data.data() + sent, static_cast<DWORD>(data.size() - sent), &n, nullptr) || n == 0)
      return false;
    sent += n;
  }
  return true;
}

void Process::close_input() {
  if (native_->unix_input != sock::INVALID) {
    sock::shutdown_both(native_->unix_input);
    sock::close(native_->unix_input);
    native_->unix_input = sock::INVALID;
  }
  if (native_->input) CloseHandle(native_->input);
  native_->input = nullptr;
}

long Process::read_output(char* buf, std::size_t size, int timeout_ms) {
  if (native_->unix_child) {
    // These bytes arrived with the process id and precede what is still in the socket, so they go
    // out first. With 10 bytes pending and a size of 4, three calls return 4, 4 and 2.
    if (!native_->pending.empty()) {
      std::size_t n = std::min(size, native_->pending.size());
      std::copy_n(native_->pending.begin(), n, buf);
      native_->pending.erase(0, n);
      return static_cast<long>(n);
    }
    if (native_->unix_output == sock::INVALID) return -1;
    if (!sock::readable(native_->unix_output, timeout_ms)) return 0;
    long n = sock::recv_some(native_->unix_output, buf, size);
    // A closed connection counts as readable and then gives 0 bytes; that becomes -1, as 0 stands
    // for a time-out.
    return n > 0 ? n : -1;
  }
  if (!native_->output) return -1;
  // Anonymous pipes cannot be waited on: they are looked into, a few milliseconds apart.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    DWORD available = 0;
    // Fails once the write ends are closed and the pipe is drained, so what an ended program left
    // behind is still read first.
    if (!PeekNamedPipe(native_->output, nullptr, 0, nullptr, &available, nullptr)) return -1;
    if (available > 0) {
      DWORD n = 0;
      if (!ReadFile(native_->output, buf, static_cast<DWORD>(std::min<std::size_t>(size, available)), &n, nullptr))
        return -1;
      return static_cast<long>(n);
    }
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::close_output() {
  if (native_->unix_output != sock::INVALID) {
    sock::close(native_->unix_output);
    native_->unix_output = sock::INVALID;
  }
  if (native_->output) CloseHandle(native_->output);
  native_->output = nullptr;
}

void Process::send_signal(int sig) {
  if (native_->unix_child) {
    if (try_wait()) return;
    // Linux's numbers: the signal names differ in Windows' headers, the numbers are Linux's.
    run_unix({"/bin/kill", "-" + std::to_string(sig), std::to_string(native_->unix_pid)});
    return;
  }
  if (!native_->process || try_wait()) return;
  // The program's id is also its group's id, as the constructor starts it with
  // CREATE_NEW_PROCESS_GROUP. SIGINT becomes a break too, because Ctrl+C is disabled in such a new
  // group. Other numbers end up in the exit code: 15 gives 128 + 15 = 143.
  if (sig == SIGINT || sig == SIGBREAK)
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, native_->pid);
  else
    TerminateProcess(native_->process, static_cast<UINT>(128 + sig));
}

void Process::kill() {
  if (native_->unix_child) {
    if (try_wait()) return;
    // Set only when the program was still found running, so one that had ended by itself keeps the
    // status 0.
    native_->killed = true;
    run_unix({"/bin/kill", "-KILL", std::to_string(native_->unix_pid)});
    return;
  }
  if (native_->process && !try_wait()) TerminateProcess(native_->process, 128 + 9);
}

std::optional<int> Process::try_wait() {
  // kill -0 sends no signal and only checks that the process can be signalled; the id reaches the
  // inner shell as $0. The killed flag then decides between 137 and 0.
  if (native_->unix_child) {
    // Its exit status is not known here: 0 once it has ended, 128 + 9 when killed by kill().
    if (!native_->status && native_->unix_pid > 0 &&
        run_unix({"/bin/sh", "-c", "kill -0 \"$0\" 2>/dev/null", std::to_string(native_->unix_pid)}) != 0)
      native_->status = native_->killed ? 128 + 9 : 0;
    return native_->status;
  }
  if (native_->status || !native_->process) return native_->status;
  // A time-out of 0 only looks. The exit code is fetched after the end is confirmed, because for a
  // running program the call gives STILL_ACTIVE (259).
  if (WaitForSingleObject(native_->process, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(native_->process, &code);
    native_->status = static_cast<int>(code);
  }
  return native_->status;
}

int Process::wait() {
  // There is no handle to wait on, so the process is looked for again every 20 ms.
  if (native_->unix_child) {
    while (!try_wait()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return *native_->status;
  }
  if (!native_->process) return -1;
  if (!native_->status) WaitForSingleObject(native_->process, INFINITE);
  return try_wait().value_or(-1);
}

// Binary mode keeps the C runtime from turning "\n" into "\r\n" on the way.
bool make_pipe(int fds[2]) { return _pipe(fds, 1 << 16, _O_BINARY) == 0; }
int open_null_device() { return _wopen(L"NUL", _O_WRONLY | _O_BINARY); }
void close_descriptor(int fd) { _close(fd); }

std::size_t open_handle_count() {
  DWORD n = 0;
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return n;
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  // The block is a row of null-terminated strings closed by an empty one; the + 1 steps over the
  // null between two entries.
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    std::string line = narrow(e, wcslen(e));
    // Entries such as "=C:=C:\\" are the shell's per-drive folders, not variables.
    auto eq = line.find('=', 1);
    if (eq == std::string::npos || line[0] == '=') continue;
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace velarix::test
