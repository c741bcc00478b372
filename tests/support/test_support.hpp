#pragma once
// Small pieces the suites share: temporary folders, the text of an error, and waiting for a
// condition without fixed sleeps.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/color.hpp"

namespace velarix {
// How a failed expectation shows a colour: "(r, g, b)".
void PrintTo(const RgbColor& c, std::ostream* os);
}  // namespace velarix

namespace velarix::test {

// The whole content of a file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// The text of what `fn` throws, or "<no error>".
template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Polls `cond` every 10 ms until it holds or `timeout_sec` passes; returns its last value.
bool wait_until(const std::function<bool()>& cond, double timeout_sec);

// Holds a fake peer's reply until the test lets it go, so a test reaches a time-out or a cancel
// when it chooses instead of sleeping past one. Lets go by itself when it goes: declared after
// the peer, it frees a held handler before the peer waits for its threads.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // What the peer's handler calls: counts its arrival, then blocks until release (at most 30 s,
  // so a forgotten hold cannot hang the suite). It keeps the state, so it may outlive the Hold.
  std::function<void()> waiter() const;
  void release();
  // How many handlers have reached the hold so far.
  int arrived() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velarix::test
