#include "support/child_process.hpp"

#include <chrono>

namespace velarix::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& cwd, Output output) {
  ProcessLaunch launch;
  launch.argv = argv;
  launch.env = env;
  launch.cwd = cwd;
  launch.output_full = output == Output::full;
  try {
    process_ = std::make_unique<Process>(launch);
  } catch (const std::runtime_error& e) {
    // As a shell reports a program it cannot run: exit status 127 and the reason.
    output_ = std::string(e.what()) + "\n";
    status_ = 127;
    return;
  }
  if (output == Output::read) reader_ = std::thread([this] { read_output(); });
}

ChildProcess::~ChildProcess() {
  if (process_ && !status_) {
    process_->kill();
    wait_for_exit(5);
  }
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::read_output() {
  char buf[4096];
  // In short slices, so that close_output() can stop the reader between two reads.
  while (!stop_reading_.load()) {
    long n = process_->read_output(buf, sizeof buf, 20);
    if (n < 0) break;
    if (n == 0) continue;
    std::lock_guard lock(mutex_);
    output_.append(buf, static_cast<std::size_t>(n));
  }
  output_ended_.store(true);
}

void ChildProcess::close_output() {
  stop_reading_.store(true);
  if (reader_.joinable()) reader_.join();
  if (process_) process_->close_output();
}

void ChildProcess::signal(int sig) const {
  if (process_) process_->send_signal(sig);
}

std::optional<int> ChildProcess::wait_for_exit(double timeout_sec) {
  if (status_ || !process_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  do {
    if (auto st = process_->try_wait()) {
      status_ = st;
      // What it wrote last may still be in the pipe: output() after the exit holds all of it. A
      // process it left behind holding the pipe open gets a bound.
      const auto drained = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (reader_.joinable() && !output_ended_.load() && std::chrono::steady_clock::now() < drained)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::map<std::string, std::string> environment_without(const std::vector<std::string>& drop,
                                                        const std::map<std::string, std::string>& add) {
  std::map<std::string, std::string> env = current_environment();
  for (const auto& name : drop) env.erase(name);
  for (const auto& [k, v] : add) env[k] = v;
  return env;
}

}  // namespace velarix::test
