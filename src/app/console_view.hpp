#pragma once
// Standard error as a view: every log line, and in headless mode also the rows, each written
// when it changes ("Estado: conectado", "Calidad: buena", "Latencia: 12 ms").
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "app/ui_view.hpp"

namespace velarix {

// Lines waiting for the writer; beyond this many, or this many bytes, new lines are dropped
// (and counted). A line longer than LOG_LINE_MAX_BYTES is cut to it on the way in.
inline constexpr std::size_t LOG_QUEUE_LINES = 10000;
inline constexpr std::size_t LOG_QUEUE_BYTES = 4u * 1024u * 1024u;

// Lines to a file descriptor from a thread of its own, so whoever logs never waits on whoever
// reads: a pipe nobody empties, a terminal paused with Ctrl+S or a reader that went away cost
// lines, never the caller's time. Lost lines are counted and said in one line
// ("Registro: <n> lineas descartadas") as soon as a write succeeds again.
class LineWriter {
 public:
  explicit LineWriter(int fd, std::size_t capacity = LOG_QUEUE_LINES, std::size_t capacity_bytes = LOG_QUEUE_BYTES);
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
  };
  void run();
  bool put(const std::string& line);  // false when the line could not be written

  int fd_;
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

class ConsoleView final : public UiView {
 public:
  explicit ConsoleView(int fd, bool show_rows = false, std::size_t queue_lines = LOG_QUEUE_LINES)
      : show_rows_(show_rows), out_(fd, queue_lines) {}
  // Rows are written only without a window; set before the first event.
  void set_show_rows(bool show) { show_rows_ = show; }

  void set_status(bool connected) override;
  void set_quality(const std::string& quality, std::optional<double> rtt_ms) override;
  void set_server_url(const std::string& url) override;
  // Also for lines from outside the event drain (the toolkit's messages, the last words at
  // exit): safe from any thread, never blocks.
  void add_log(const std::string& msg) override;

  bool flush(double timeout_sec) { return out_.flush(timeout_sec); }
  std::uint64_t dropped() const { return out_.dropped(); }

 private:
  void row(std::string& last, const std::string& caption, const std::string& value);

  bool show_rows_;
  std::string status_ = status_text(false), quality_ = "perdida", latency_ = "-", server_ = "-";
  LineWriter out_;
};

}  // namespace velarix
