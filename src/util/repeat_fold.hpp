#pragma once
// Folding of log lines that would otherwise come many times a second: a segment whose effect
// fails on every pass, twenty passes a second. The first line of a key is logged at once; the
// same line again is counted, and at most once per interval one line stands for the count:
// "<line> (repetido <n> veces)". A different line, or the key's end (it drew again, or it is
// gone), logs the count held back, if any, and starts afresh. Pure: the caller passes the
// time and logs what comes back, so the folding is tested at exact instants.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/log_sink.hpp"

namespace velarix {

// "A few seconds": the log of a lasting failure stays readable for an hour in the window.
inline constexpr double LOG_REPEAT_INTERVAL_SEC = 5.0;

// The line that stands for `count` repeats of `line`.
std::string repeated_line(const std::string& line, long long count);

class RepeatFold {
 public:
  // The line that stands for `count` repeats of `line` held back.
  using CountLine = std::string (*)(const std::string& line, long long count);

  // An infinite interval folds every repeat until the line changes or the key ends; a log
  // with a voice of its own gives its own count line.
  explicit RepeatFold(double interval_sec = LOG_REPEAT_INTERVAL_SEC, CountLine count_line = repeated_line)
      : interval_sec_(interval_sec), count_line_(count_line) {}

  // The lines to log now for `line` under `key` at `now` (seconds): none while it folds.
  std::vector<std::string> offer(const std::string& key, const std::string& line, double now);
  // `key` is over: the count it held back, if any, as its line; the next line of `key` is new.
  std::optional<std::string> end(const std::string& key);
  // Ends every key that `keep` does not accept; the lines of the counts held back.
  template <class Keep>
  std::vector<std::string> end_unless(Keep&& keep) {
    std::vector<std::string> out;
    for (auto it = keys_.begin(); it != keys_.end();) {
      if (keep(it->first)) {
        ++it;
        continue;
      }
      if (it->second.held > 0) out.push_back(count_line_(it->second.line, it->second.held));
      it = keys_.erase(it);
    }
    return out;
  }
  std::size_t keys() const { return keys_.size(); }

 private:
  struct Last {
    std::string line;
    double logged_at;
    long long held;  // repeats since the line was last logged
  };
  double interval_sec_;
  CountLine count_line_;
  std::map<std::string, Last> keys_;
};

// A RepeatFold for lines that come from several threads, writing what it lets through to a
// log. Its keys come from outside (a device id, an action name), so their count is bounded:
// past `max_keys` every key is ended, the counts held back written, and folding starts afresh.
class FoldedLog {
 public:
  explicit FoldedLog(LogSink log, std::size_t max_keys = 256, double interval_sec = LOG_REPEAT_INTERVAL_SEC)
      : log_(std::move(log)), max_keys_(max_keys), fold_(interval_sec) {}

  void line(const std::string& key, const std::string& text, double now);
  void end(const std::string& key);

 private:
  LogSink log_;
  const std::size_t max_keys_;
  std::mutex mutex_;
  RepeatFold fold_;
};

}  // namespace velarix
