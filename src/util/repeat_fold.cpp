/*
 * Turns a stream of keyed log lines into fewer lines by holding a count per key between writes.
 * FoldedLog adds the locking: it collects what has to be written under its mutex and calls the
 * sink only after releasing it, so a slow sink does not hold up folding on other threads.
 */
#include "util/repeat_fold.hpp"

namespace velarix {

std::string repeated_line(const std::string& line, long long count) {
  return line + " (repetido " + std::to_string(count) + " veces)";
}

std::vector<std::string> RepeatFold::offer(const std::string& key, const std::string& line, double now) {
  std::vector<std::string> out;
  auto it = keys_.find(key);
  if (it == keys_.end() || it->second.line != line) {
    // The old line's count goes out before the new line, which keeps the log in order.
    if (it != keys_.end() && it->second.held > 0) out.push_back(count_line_(it->second.line, it->second.held));
    keys_[key] = Last{line, now, 0};
    out.push_back(line);
    return out;
  }
  Last& last = it->second;
  // With 5 s, a line offered at 0, 1, 2 and 6 is logged at 0, then as a count of 3 at 6.
  ++last.held;
  // A clock set back logs at once rather than staying silent until it catches up.
  if (now - last.logged_at >= interval_sec_ || now < last.logged_at) {
    out.push_back(count_line_(line, last.held));
    last.held = 0;
    last.logged_at = now;
  }
  return out;
}

std::optional<std::string> RepeatFold::end(const std::string& key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  std::optional<std::string> out;
  if (it->second.held > 0) out = count_line_(it->second.line, it->second.held);
  keys_.erase(it);
  return out;
}

void FoldedLog::line(const std::string& key, const std::string& text, double now) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    // Checked before the offer, so a line of a known key also empties a full map.
    if (fold_.keys() >= max_keys_) out = fold_.end_unless([](const std::string&) { return false; });
    for (auto& l : fold_.offer(key, text, now)) out.push_back(std::move(l));
  }
  for (auto& l : out) log_(std::move(l));
}

void FoldedLog::end(const std::string& key) {
  std::optional<std::string> held;
  {
    std::lock_guard lock(mutex_);
    held = fold_.end(key);
  }
  if (held) log_(std::move(*held));
}

}  // namespace velarix
