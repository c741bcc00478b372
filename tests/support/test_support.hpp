#pragma once
// Small pieces the suites share: temporary folders, the text of an error, and waiting for a
// condition without fixed sleeps.
#include <chrono>
#include <filesystem>
#include <functional>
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

}  // namespace velarix::test
