#pragma once
// Standard error as a view: every log line, and in headless mode also the rows, each written
// when it changes ("Estado: conectado", "Calidad: buena", "Latencia: 12 ms"); the same lines,
// dated, go to the log file once one is open. The latency moves by a millisecond at nearly every
// ping, so its row is written at most once a minute, or at once along with a new quality word.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/ui_view.hpp"
#include "util/clock.hpp"

namespace velarix {

// Lines waiting for the writer; beyond this many, or this many bytes, new lines are dropped
// (and counted). A line longer than LOG_LINE_MAX_BYTES is cut to it on the way in.
inline constexpr std::size_t LOG_QUEUE_LINES = 10000;
inline constexpr std::size_t LOG_QUEUE_BYTES = 4u * 1024u * 1024u;

// Where a LineWriter's lines go; called on the writer's thread only, one line at a time.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // Writes `line` and a line break; `queued` is when the line was logged. False when the line
  // is lost. Gives up as soon as it can once `stop` is set.
  virtual bool put(const std::string& line, std::chrono::system_clock::time_point queued,
                   const std::atomic<bool>& stop) = 0;
  // The writer has written everything it had and waits for more: what the output holds
  // open may be let go until the next line.
  virtual void idle() {}
};

// Lines to a file descriptor (or another LineOutput) from a thread of its own, so whoever logs
// never waits on whoever reads: a pipe nobody empties, a terminal paused with Ctrl+S or a
// reader that went away cost lines, never the caller's time. Lost lines are counted and said
// in one line ("Registro: <n> líneas descartadas") as soon as a write succeeds again.
class LineWriter {
 public:
  explicit LineWriter(int fd, std::size_t capacity = LOG_QUEUE_LINES, std::size_t capacity_bytes = LOG_QUEUE_BYTES);
  explicit LineWriter(std::unique_ptr<LineOutput> output, std::size_t capacity = LOG_QUEUE_LINES,
                      std::size_t capacity_bytes = LOG_QUEUE_BYTES);
  // Gives up on whatever is not written yet; ends within a poll step.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` (the line break is added); never blocks. False when the queue is full and the
  // line was dropped.
  bool write(std::string line);
  // Waits up to `timeout_sec` until every queued line was written or given up; true when so.
  bool flush(double timeout_sec);
  // Lines lost so far: dropped at a full queue or failed to write.
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  struct Entry {
    std::string text;
    std::uint64_t dropped_before;  // lines dropped at the queue right before this one
    std::chrono::system_clock::time_point at;
  };
  void run();

  std::unique_ptr<LineOutput> output_;
  std::size_t capacity_;
  std::size_t capacity_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;  // the writer: lines, a gap to report, or stop
  std::condition_variable idle_;  // flush: the writer has nothing left
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;  // of the texts in queue_
  std::uint64_t overflow_ = 0;  // dropped since the last queued line
  bool busy_ = false;           // the writer holds lines it took from the queue
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

// The shortest time between two latency rows of the same quality.
inline constexpr double LATENCY_ROW_INTERVAL_SEC = 60.0;

class ConsoleView final : public UiView {
 public:
  explicit ConsoleView(int fd, bool show_rows = false, std::size_t queue_lines = LOG_QUEUE_LINES,
                       const WallClock& clock = system_clock())
      : show_rows_(show_rows), clock_(clock), out_(fd, queue_lines) {}
  // Rows are written only without a window; set before the first event.
  void set_show_rows(bool show) { show_rows_ = show; }

  void set_status(bool connected) override;
  void set_quality(const std::string& quality, std::optional<double> rtt_ms) override;
  void set_server_url(const std::string& url) override;
  // Also for lines from outside the event drain (the toolkit's messages, the last words at
  // exit): safe from any thread, never blocks.
  void add_log(const std::string& msg) override;

  // From now on every line written to standard error also goes to the log file at `path`,
  // with its date and time; `max_bytes` bounds the file (see log_file.hpp). Call it once,
  // before the first event. Returns the line for the log that says where the log is, or why
  // there is no log file; a file that stops taking lines later is said once on standard error.
  std::string open_log_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

  // Waits, `timeout_sec` at most in all, for standard error and the log file.
  bool flush(double timeout_sec);
  std::uint64_t dropped() const { return out_.dropped(); }
  std::uint64_t file_dropped() const { return file_ ? file_->dropped() : 0; }

 private:
  void row(std::string& last, const std::string& caption, const std::string& value);

  bool show_rows_;
  const WallClock& clock_;
  std::string status_ = status_text(false), quality_ = "perdida", latency_ = "-", server_ = "-";
  std::optional<double> latency_at_;  // steady time of the last latency row
  LineWriter out_;
  std::unique_ptr<LineWriter> file_;  // after out_: its failures are said there
};

}  // namespace velarix
