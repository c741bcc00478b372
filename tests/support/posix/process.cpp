/*
 * Runs a program as a child process by fork and exec, its output and, on request, its input on
 * pipes. The constructor prepares arguments and environment, forks, and either returns once exec
 * has succeeded or throws; the other methods then work on the process id and pipe ends kept in
 * Native. The exit status is collected once, by try_wait() or wait(), and stored, since the system
 * hands it out a single time.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/child_process.hpp"

extern char** environ;

namespace velarix::test {

struct Process::Native {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  std::optional<int> status;
};

// Fills in two passes: blocks of 4096 bytes until no more go in, then single bytes for what is
// left. An empty pipe of 65536 bytes takes 16 blocks, and the next write fails instead of waiting
// because O_NONBLOCK is set.
void fill_pipe(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char block[4096];
  std::memset(block, '.', sizeof block);
  while (write(fd, block, sizeof block) > 0) {
  }
  while (write(fd, block, 1) > 0) {
  }
  // The program's copy shares this file description: it must find it blocking, as usual.
  fcntl(fd, F_SETFL, flags);
}

Process::Process(const ProcessLaunch& launch) : native_(std::make_unique<Native>()) {
  int in[2] = {-1, -1}, out[2];
  // Both ends close on exec, but dup2 clears that flag on its copy, so the program keeps these
  // pipes only as its standard streams.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (launch.input_pipe && pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  if (launch.output_full) fill_pipe(out[1]);
  // Everything the child needs is built before the fork: after it, only system calls.
  std::vector<std::string> env_lines;
  if (launch.env)
    for (const auto& [k, v] : *launch.env) env_lines.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : launch.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_lines) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Tells a failed exec from a good one: a good exec closes the write end and the parent reads 0
  // bytes, while a failed one sends errno, and the parent reads sizeof(int) bytes.
  int error_pipe[2];
  if (pipe2(error_pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

  pid_t pid = fork();
  if (pid == 0) {
    if (in[0] >= 0) dup2(in[0], 0);
    dup2(out[1], 1);
    if (launch.errors_to_output) dup2(out[1], 2);
    if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
    // The test runner may have blocked or ignored signals; the program starts as from a shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (launch.env)
      execvpe(args[0], args.data(), envp.data());
    else
      execvp(args[0], args.data());
    int e = errno;
    (void)!write(error_pipe[1], &e, sizeof e);
    _exit(127);
  }
  close(error_pipe[1]);
  // While this process held a write end, read_output() would never see the end of the output.
  close(out[1]);
  if (in[0] >= 0) close(in[0]);
  int exec_error = 0;
  bool failed = pid < 0 || read(error_pipe[0], &exec_error, sizeof exec_error) == sizeof exec_error;
  close(error_pipe[0]);
  if (failed) {
    if (pid > 0) waitpid(pid, nullptr, 0);
    close(out[0]);
    if (in[1] >= 0) close(in[1]);
    throw std::runtime_error("cannot start " + launch.argv[0] + ": " + std::strerror(pid < 0 ? errno : exec_error));
  }
  native_->pid = pid;
  native_->input = in[1];
  native_->output = out[0];
}

Process::~Process() {
  if (!try_wait()) {
    kill();
    wait();
  }
  close_input();
  close_output();
}

long Process::id() const { return native_->pid; }

bool Process::write_input(const std::string& data) {
  static const bool no_sigpipe = [] {
    // A program that is gone closes its input; writing to it must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)no_sigpipe;
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = write(native_->input, data.data() + sent, data.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void Process::close_input() {
  if (native_->input >= 0) close(native_->input);
  native_->input = -1;
}

long Process::read_output(char* buf, std::size_t size, int timeout_ms) {
  if (native_->output < 0) return -1;
  pollfd p{native_->output, POLLIN, 0};
  int ready = poll(&p, 1, timeout_ms);
  if (ready < 0 && errno == EINTR) return 0;
  if (ready <= 0) return ready;
  ssize_t n = read(native_->output, buf, size);
  if (n < 0 && errno == EINTR) return 0;
  // A read of 0 bytes means that the write ends are closed; it becomes -1, as 0 already stands for
  // a time-out.
  return n > 0 ? static_cast<long>(n) : -1;
}

void Process::close_output() {
  if (native_->output >= 0) close(native_->output);
  native_->output = -1;
}

void Process::send_signal(int sig) {
  // Once the status is collected, the system may give the id to another process, so no signal is
  // sent after that.
  if (native_->pid > 0 && !native_->status) ::kill(native_->pid, sig);
}

void Process::kill() { send_signal(SIGKILL); }

std::optional<int> Process::try_wait() {
  if (native_->status || native_->pid <= 0) return native_->status;
  int st = 0;
  // waitpid gives 0 while the program runs, which leaves the status empty. An exit with code 3 is
  // stored as 3, an end by SIGKILL as 128 + 9 = 137.
  if (waitpid(native_->pid, &st, WNOHANG) == native_->pid)
    native_->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return native_->status;
}

int Process::wait() {
  if (native_->pid <= 0) return -1;
  while (!native_->status) {
    int st = 0;
    pid_t r = waitpid(native_->pid, &st, 0);
    if (r == native_->pid)
      native_->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    else if (!(r < 0 && errno == EINTR))
      return -1;
  }
  return *native_->status;
}

bool make_pipe(int fds[2]) { return ::pipe(fds) == 0; }
int open_null_device() { return ::open("/dev/null", O_WRONLY); }
void close_descriptor(int fd) { ::close(fd); }

std::size_t open_handle_count() {
  std::size_t n = 0;
  // The descriptor opened to read this directory is counted too.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string line(*e);
    // The split is at the first '=', so "A=b=c" gives A the value "b=c".
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

}  // namespace velarix::test
