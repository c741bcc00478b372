#pragma once
// A standard stream whose writes never keep a stop from working. A plain write to a pipe that
// nobody reads waits for ever, and with it Ctrl+C and SIGTERM, which only set a flag that the
// waiting thread never gets to see.
#include <chrono>
#include <cstddef>
#include <optional>
#include <streambuf>
#include <string>

#include "util/stop_event.hpp"

namespace velarix::tools {

// Writes to a descriptor (standard output or error) only once it can take bytes: it waits for
// room in slices of 100 ms and looks at `stop` between them. Once the stop is set it waits
// half a second more at most, then drops what is left and everything written after, so the
// lab ends whoever holds the other end. One writer at a time, as any stream.
class StoppableOutput : public std::streambuf {
 public:
  StoppableOutput(int fd, const StopEvent& stop);
  ~StoppableOutput() override;  // writes what is buffered, within the same bounds
  StoppableOutput(const StoppableOutput&) = delete;
  StoppableOutput& operator=(const StoppableOutput&) = delete;

  // True once output was dropped: after a stop, or because the descriptor failed.
  bool gave_up() const { return gave_up_; }
  // Why it gave up other than by a stop ("Broken pipe"), or empty.
  const std::string& failure() const { return failure_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void write_out();

  int fd_;
  const StopEvent& stop_;
  std::string pending_;
  bool gave_up_ = false;
  std::string failure_;
  std::optional<std::chrono::steady_clock::time_point> give_up_at_;
};

}  // namespace velarix::tools
