#pragma once
// A program started by a test, with its standard error collected as it arrives.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace velarix::test {

class ChildProcess {
 public:
  enum class Output {
    read,  // standard error and output are read as they arrive
    full,  // they go to a pipe that is full from the start and never read
  };

  // `env` replaces the environment entirely; `cwd` is the working folder.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& cwd, Output output = Output::read);
  ~ChildProcess();  // kills the program if it is still running

  long pid() const { return process_ ? process_->id() : -1; }
  // What Process::send_signal does with it on each system.
  void signal(int sig) const;
  // The exit code (or 128 + signal) once the program ended within `timeout_sec`.
  std::optional<int> wait_for_exit(double timeout_sec);
  std::string output() const;  // standard error and standard output so far
  bool output_has(const std::string& text) const { return output().find(text) != std::string::npos; }
  // Stops reading and closes the reading end, as a reader that goes away (`| head -1`).
  void close_output();

 private:
  void read_output();

  std::unique_ptr<Process> process_;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string output_;
  std::atomic<bool> stop_reading_{false};
  std::atomic<bool> output_ended_{false};  // the reader saw the end of the output
  std::thread reader_;
};

// Writes into the pipe until not one more byte fits, leaving the descriptor as it was
// (blocking): a standard error that nobody reads.
void fill_pipe(int fd);

// The environment of this process, less the variables named in `drop`, plus `add`.
std::map<std::string, std::string> environment_without(const std::vector<std::string>& drop,
                                                        const std::map<std::string, std::string>& add = {});

}  // namespace velarix::test
