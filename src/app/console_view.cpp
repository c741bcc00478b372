/*
 * Turns status, quality, server and log events into text lines and leaves the writing to other
 * threads, so whoever logs never waits on a descriptor. ConsoleView compares each row with the
 * last value it wrote and passes changed ones through add_log, which queues them for standard
 * error and, once opened, for the log file. Each LineWriter guards a bounded queue with one mutex;
 * its thread takes the whole queue at once and writes with the mutex released. Lost lines are
 * counted on both sides of the queue and reported in the stream near the gap.
 */
#include "app/console_view.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <utility>

#include "app/log_file.hpp"
#include "net/url.hpp"
#include "os/console.hpp"
#include "util/log_text.hpp"

namespace velarix {

std::string status_text(bool connected) { return connected ? "conectado" : "desconectado"; }

// Truncates, so 12.9 gives "12 ms" and 0.4 gives "0 ms". No value gives "-", which is also the
// view's initial latency.
std::string latency_text(std::optional<double> rtt_ms) {
  if (!rtt_ms) return "-";
  return std::to_string(static_cast<long long>(std::trunc(*rtt_ms))) + " ms";
}

std::string server_url_text(const std::string& url) { return url.empty() ? "-" : net::display_url(url); }

// ---- LineWriter

namespace {
std::string dropped_report(std::uint64_t n) { return "Registro: " + std::to_string(n) + " líneas descartadas"; }

// A descriptor shared with other processes (standard error), written so that a reader that
// stops reading never holds the writer past its stop.
class FdOutput final : public LineOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  bool put(const std::string& line, std::chrono::system_clock::time_point, const std::atomic<bool>& stop) override;

 private:
  int fd_;
};
}  // namespace

LineWriter::LineWriter(int fd, std::size_t capacity, std::size_t capacity_bytes)
    : LineWriter(std::make_unique<FdOutput>(fd), capacity, capacity_bytes) {}

// thread_ is declared last in the class, so everything run() touches is built before the thread
// starts.
LineWriter::LineWriter(std::unique_ptr<LineOutput> output, std::size_t capacity, std::size_t capacity_bytes)
    : output_(std::move(output)), capacity_(capacity), capacity_bytes_(capacity_bytes), thread_([this] { run(); }) {}

LineWriter::~LineWriter() {
  {
    // stop_ is atomic but still set under the mutex: set between the writer's check and its sleep,
    // it would miss the notify and the join would hang.
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  os::end_writes(stop_);
  thread_.join();
}

bool LineWriter::write(std::string line) {
  if (line.size() > LOG_LINE_MAX_BYTES) line = cut_for_log(line, LOG_LINE_MAX_BYTES);
  {
    std::lock_guard lock(mutex_);
    // With the default 4194304 bytes and 4194300 queued, a line of 4 bytes still fits and one of 5
    // is dropped.
    if (queue_.size() >= capacity_ || queued_bytes_ + line.size() > capacity_bytes_) {
      ++overflow_;
      dropped_.fetch_add(1);
      return false;
    }
    queued_bytes_ += line.size();
    // The entry carries the gap before it: after two refused lines, the next accepted one holds 2
    // and the count restarts at 0.
    queue_.push_back({std::move(line), overflow_, std::chrono::system_clock::now()});
    overflow_ = 0;
  }
  wake_.notify_one();
  return true;
}

bool LineWriter::flush(double timeout_sec) {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, since run() empties it before writing; busy_ covers the batch
  // still in its hands.
  return idle_.wait_for(lock, std::chrono::duration<double>(timeout_sec),
                        [this] { return queue_.empty() && !busy_ && overflow_ == 0; });
}

void LineWriter::run() {
  std::uint64_t unreported = 0;  // lost and not said yet
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_.load() || !queue_.empty() || overflow_ > 0; });
    if (stop_.load()) return;
    std::deque<Entry> batch;
    // Callers can fill the queue again while this batch is written, so up to two full queues may
    // be in memory.
    batch.swap(queue_);
    queued_bytes_ = 0;
    // Lines dropped after the last queued one belong to no entry: said once the rest is out.
    std::uint64_t trailing = batch.empty() ? std::exchange(overflow_, 0) : 0;
    busy_ = true;
    lock.unlock();
    auto put = [this](const std::string& text, std::chrono::system_clock::time_point at) {
      try {
        return output_->put(text, at, stop_);
      } catch (...) {
        return false;  // a line lost, never the writer
      }
    };
    for (const Entry& e : batch) {
      unreported += e.dropped_before;
      // The count is cleared only when the report itself got out. If a report of 2 and then its
      // line both fail, the next entry tries to report 3, plus its own gap.
      if (unreported > 0 && put(dropped_report(unreported), e.at)) unreported = 0;
      if (!put(e.text, e.at)) {
        ++unreported;
        dropped_.fetch_add(1);
      }
    }
    unreported += trailing;
    // After a non-empty batch, a gap still in overflow_ keeps the wait's condition true, so the
    // next pass comes here with an empty batch.
    if (batch.empty() && unreported > 0 && put(dropped_report(unreported), std::chrono::system_clock::now()))
      unreported = 0;
    output_->idle();
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
}

bool FdOutput::put(const std::string& line, std::chrono::system_clock::time_point, const std::atomic<bool>& stop) {
  return os::write_interruptibly(fd_, line + '\n', stop);
}

// ---- ConsoleView

void ConsoleView::row(std::string& last, const std::string& caption, const std::string& value) {
  // A first set_status(false) writes nothing, because the view starts out as "desconectado".
  if (!show_rows_ || value == last) return;
  last = value;
  add_log(caption + " " + value);
}

void ConsoleView::set_status(bool connected) { row(status_, "Estado:", status_text(connected)); }

void ConsoleView::set_quality(const std::string& quality, std::optional<double> rtt_ms) {
  if (!show_rows_) return;
  // Read before row(), which overwrites quality_ and would make the two equal.
  bool new_quality = quality != quality_;
  row(quality_, "Calidad:", quality);
  std::string latency = latency_text(rtt_ms);
  if (latency == latency_) return;
  // With "12 ms" written at second 100, "13 ms" at 130 is held back and latency_ stays "12 ms";
  // from 160 on, any text other than "12 ms" is written.
  double now = clock_.steady();
  // A change left unwritten here shows in the next row, whatever the latency is by then.
  if (!new_quality && latency_at_ && now - *latency_at_ < LATENCY_ROW_INTERVAL_SEC) return;
  latency_at_ = now;
  row(latency_, "Latencia:", latency);
}

void ConsoleView::set_server_url(const std::string& url) { row(server_, "Servidor:", server_url_text(url)); }

void ConsoleView::add_log(const std::string& msg) {
  out_.write(msg);
  if (file_) file_->write(msg);
}

std::string ConsoleView::open_log_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  // Failures of the file go straight to out_; through add_log they would be queued for the failing
  // file as well.
  LogFileOpening opened = open_rotating_log(path, max_bytes, [this](const std::string& line) { out_.write(line); });
  if (opened.output) file_ = std::make_unique<LineWriter>(std::move(opened.output));
  return opened.line;
}

bool ConsoleView::flush(double timeout_sec) {
  auto t0 = std::chrono::steady_clock::now();
  bool done = out_.flush(timeout_sec);
  if (!file_) return done;
  // With 2 seconds allowed and 1.5 spent on standard error, the file gets 0.5. It is asked even
  // after a time-out, then with 0, which only checks its state.
  double left = timeout_sec - std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return file_->flush(std::max(left, 0.0)) && done;
}

}  // namespace velarix
