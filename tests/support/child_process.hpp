#pragma once
// A program started by a test, with its standard error collected as it arrives.
#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velarix::test {

class ChildProcess {
 public:
  // `env` replaces the environment entirely; `cwd` is the working folder.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& cwd);
  ~ChildProcess();  // kills the program if it is still running

  void signal(int sig) const;
  // The exit code (or 128 + signal) once the program ended within `timeout_sec`.
  std::optional<int> wait_for_exit(double timeout_sec);
  std::string output() const;  // standard error and standard output so far
  bool output_has(const std::string& text) const { return output().find(text) != std::string::npos; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

// The environment of this process, less the variables named in `drop`, plus `add`.
std::map<std::string, std::string> environment_without(const std::vector<std::string>& drop,
                                                        const std::map<std::string, std::string>& add = {});

}  // namespace velarix::test
