#include "support/process.hpp"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cwctype>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/child_process.hpp"

namespace velarix::test {

namespace {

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
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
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
  block += L'\0';
  return block;
}

std::wstring program_path(const std::string& name) {
  std::wstring w = wide(name);
  if (w.find_first_of(L"/\\") != std::wstring::npos) return w;
  wchar_t found[MAX_PATH * 4];
  DWORD n = SearchPathW(nullptr, w.c_str(), L".exe", static_cast<DWORD>(std::size(found)), found, nullptr);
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

}  // namespace

struct Process::Native {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  std::optional<int> status;
};

namespace {

void fill_pipe_handle(HANDLE pipe) {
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

Process::Process(const ProcessSpec& spec) : native_(std::make_unique<Native>()) {
  std::wstring application = program_path(spec.argv.at(0));
  std::wstring command_line;
  for (const auto& a : spec.argv) append_quoted(command_line, wide(a));
  std::wstring env_block;
  if (spec.env) env_block = environment_block(*spec.env);
  std::wstring cwd = wide(spec.cwd);

  std::lock_guard lock(start_mutex());
  HANDLE out_read = nullptr, out_write = nullptr, in_read = nullptr, in_write = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&out_read, &out_write, &inherit, 1 << 16))
    throw std::runtime_error("pipe: " + error_text(GetLastError()));
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  if (spec.input_pipe) {
    if (!CreatePipe(&in_read, &in_write, &inherit, 1 << 16)) {
      CloseHandle(out_read);
      CloseHandle(out_write);
      throw std::runtime_error("pipe: " + error_text(GetLastError()));
    }
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  } else {
    in_read = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                          nullptr);
  }
  if (spec.output_full) fill_pipe_handle(out_write);
  HANDLE err = spec.errors_to_output ? out_write : inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // A process group of its own, so a console break can be sent to this program alone.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  BOOL ok = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                           spec.env ? env_block.data() : nullptr, cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  DWORD error = GetLastError();
  CloseHandle(out_write);
  if (in_read) CloseHandle(in_read);
  if (!spec.errors_to_output && err) CloseHandle(err);
  if (!ok) {
    CloseHandle(out_read);
    if (in_write) CloseHandle(in_write);
    throw std::runtime_error("cannot start " + spec.argv[0] + ": " + error_text(error));
  }
  CloseHandle(pi.hThread);
  native_->process = pi.hProcess;
  native_->pid = pi.dwProcessId;
  native_->input = in_write;
  native_->output = out_read;
}

Process::~Process() {
  if (!try_wait()) {
    kill();
    wait();
  }
  close_input();
  close_output();
  if (native_->process) CloseHandle(native_->process);
}

long Process::id() const { return static_cast<long>(native_->pid); }

bool Process::write_input(const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    DWORD n = 0;
    if (!WriteFile(native_->input, data.data() + sent, static_cast<DWORD>(data.size() - sent), &n, nullptr) || n == 0)
      return false;
    sent += n;
  }
  return true;
}

void Process::close_input() {
  if (native_->input) CloseHandle(native_->input);
  native_->input = nullptr;
}

long Process::read_output(char* buf, std::size_t size, int timeout_ms) {
  if (!native_->output) return -1;
  // Anonymous pipes cannot be waited on: they are looked into, a few milliseconds apart.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    DWORD available = 0;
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
  if (native_->output) CloseHandle(native_->output);
  native_->output = nullptr;
}

void Process::send_signal(int sig) {
  if (!native_->process || try_wait()) return;
  if (sig == SIGINT || sig == SIGBREAK)
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, native_->pid);
  else
    TerminateProcess(native_->process, static_cast<UINT>(128 + sig));
}

void Process::kill() {
  if (native_->process && !try_wait()) TerminateProcess(native_->process, 128 + 9);
}

std::optional<int> Process::try_wait() {
  if (native_->status || !native_->process) return native_->status;
  if (WaitForSingleObject(native_->process, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(native_->process, &code);
    native_->status = static_cast<int>(code);
  }
  return native_->status;
}

int Process::wait() {
  if (!native_->process) return -1;
  if (!native_->status) WaitForSingleObject(native_->process, INFINITE);
  return try_wait().value_or(-1);
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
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
