#include "util/clock.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace velarix {

namespace {
// A wait longer than this (about 30 years) waits for its condition alone: the steady clock's
// time points cannot hold an unbounded deadline.
constexpr double FOREVER_SEC = 1e9;
}  // namespace

std::int64_t WallClock::now_ms() const {
  return static_cast<std::int64_t>(std::trunc(now() * 1000.0));
}

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::steady() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline,
                             const std::function<bool()>& done) const {
  using namespace std::chrono;
  auto start = steady_clock::now();
  double left = deadline - duration<double>(start.time_since_epoch()).count();
  if (!(left <= FOREVER_SEC)) {
    cv.wait(lock, done);
    return true;
  }
  auto at = start + duration_cast<steady_clock::duration>(duration<double>(std::max(left, 0.0)));
  return cv.wait_until(lock, at, done);
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline,
                             const std::function<bool()>& done) const {
  if (done()) return true;
  if (!(deadline - steady_.load() <= FOREVER_SEC)) {
    cv.wait(lock, done);
    return true;
  }
  // `fired` and `cv` live on this frame: the wake that refers to them is either taken back
  // below or has run before this returns.
  bool fired = false;
  std::uint64_t id;
  {
    std::lock_guard guard(mutex_);
    if (steady_.load() >= deadline) return false;
    id = next_id_++;
    std::mutex* own = lock.mutex();
    wakes_.emplace(id, Wake{deadline, [own, &cv, &fired] {
                              // Under the waiter's mutex, so the wake cannot fall between its
                              // check of `fired` and its sleep.
                              std::lock_guard waiter(*own);
                              fired = true;
                              cv.notify_all();
                            }});
  }
  wait_began_.notify_all();
  cv.wait(lock, [&] { return fired || done(); });
  if (!fired) {
    bool taken_back;
    {
      std::lock_guard guard(mutex_);
      taken_back = wakes_.erase(id) > 0;
    }
    // advance() already holds the wake and is about to run it, which needs our mutex.
    if (!taken_back) cv.wait(lock, [&] { return fired; });
  }
  return done();
}

void ManualClock::advance(double seconds) {
  if (seconds < 0) {
    wall_.store(wall_.load() + seconds);
    return;
  }
  move_on([seconds](double from) { return from + seconds; });
}

bool ManualClock::advance_to_next_deadline(double timeout_sec) {
  std::optional<double> next = next_deadline(timeout_sec);
  if (!next) return false;
  // To the deadline itself: from + (deadline - from) may round to just short of it.
  double target = *next;
  move_on([target](double from) { return std::max(from, target); });
  return true;
}

void ManualClock::move_on(const std::function<double(double)>& target_from) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard guard(mutex_);
    double from = steady_.load();
    double t = target_from(from);
    wall_.store(wall_.load() + (t - from));
    steady_.store(t);
    for (auto it = wakes_.begin(); it != wakes_.end();) {
      if (it->second.deadline <= t) {
        due.push_back(std::move(it->second.fire));
        it = wakes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& fire : due) fire();
}

std::optional<double> ManualClock::next_deadline(double timeout_sec) const {
  std::unique_lock guard(mutex_);
  wait_began_.wait_for(guard, std::chrono::duration<double>(timeout_sec), [this] { return !wakes_.empty(); });
  if (wakes_.empty()) return std::nullopt;
  double earliest = std::numeric_limits<double>::infinity();
  for (const auto& [id, wake] : wakes_) earliest = std::min(earliest, wake.deadline);
  return earliest;
}

std::size_t ManualClock::waits() const {
  std::lock_guard guard(mutex_);
  return wakes_.size();
}

const WallClock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace velarix
