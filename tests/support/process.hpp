#pragma once
// A program started by a test, its standard streams on pipes: the one thing the helpers need
// that differs per system (posix/process.cpp, windows/process.cpp).
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velarix::test {

struct ProcessLaunch {
  std::vector<std::string> argv;  // argv[0]: a path, or a bare name looked up on PATH
  std::optional<std::map<std::string, std::string>> env;  // replaces the environment when given
  std::string cwd;                // empty: the test's own
  bool input_pipe = false;        // standard input comes from write_input(), else the test's own
  bool errors_to_output = true;   // standard error goes to the output pipe too, else the test's own
  bool output_full = false;       // the output pipe is full before the start and never read
};

class Process {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit Process(const ProcessLaunch& launch);
  ~Process();  // kills the program if it is still running, and waits for it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  long id() const;
  // False once the program no longer reads.
  bool write_input(const std::string& data);
  void close_input();
  // Up to `size` bytes of output: > 0 read, 0 nothing within `timeout_ms`, < 0 the output ended.
  long read_output(char* buf, std::size_t size, int timeout_ms);
  void close_output();
  // POSIX: the signal. Windows: SIGINT and SIGBREAK become CTRL_BREAK_EVENT for the program's
  // console process group; any other number ends it at once with exit code 128 + sig. A Linux
  // program started under Wine (node) gets the signal of that number through /bin/kill, and
  // its exit status is not known: 0 once ended, 128 + 9 after kill().
  void send_signal(int sig);
  void kill();  // at once, as a crash
  // The exit code (or 128 + signal) once it has ended.
  std::optional<int> try_wait();
  int wait();

 private:
  void start_unix(const ProcessLaunch& launch);  // Windows: a Linux program under Wine

  struct Native;
  std::unique_ptr<Native> native_;
};

// Descriptors of the C runtime, as the connector's standard error is one: a pipe (64 KiB) and
// the null device, and their close.
bool make_pipe(int fds[2]);
int open_null_device();
void close_descriptor(int fd);

// How many descriptors (POSIX) or kernel handles (Windows) this process holds.
std::size_t open_handle_count();

// The environment of this process, as UTF-8.
std::map<std::string, std::string> current_environment();

}  // namespace velarix::test
