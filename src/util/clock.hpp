#pragma once
// Time is injected: the clock tells the time and does the waiting, so schedulers, rate limits,
// time stamps and every pause with a deadline can be tested at exact instants, the test moving
// the time on instead of sleeping.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace velarix {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // Seconds since the Unix epoch, with sub-second resolution: what time stamps are made of.
  virtual double now() const = 0;
  // Milliseconds since the Unix epoch, truncated toward zero (the "ts" of records).
  std::int64_t now_ms() const;
  // Seconds on a clock that nobody sets, from an origin that means nothing: what pauses,
  // deadlines and elapsed times are measured in, so that setting the time of day moves none.
  virtual double steady() const = 0;

  // Waits on `cv`, whose mutex `lock` holds, until `done()` or until steady() reaches
  // `deadline`; returns done(). Whoever makes `done` true notifies `cv`, as for any condition
  // variable. A deadline further away than anyone waits (infinity) waits for `done` alone.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline,
                          const std::function<bool()>& done) const = 0;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                const std::function<bool()>& done) const {
    return wait_until(lock, cv, steady() + seconds, done);
  }
};

class SystemClock final : public WallClock {
 public:
  double now() const override;
  double steady() const override;
  // The condition variable's own timed wait on the steady clock: no more wake-ups than it has.
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline,
                  const std::function<bool()>& done) const override;
};

// A clock that moves only when told to. Every wait with a deadline stays asleep until advance()
// reaches its deadline (or its condition comes true), so a test moves the time on instead of
// sleeping and sees each wait end at the exact instant it was due.
class ManualClock final : public WallClock {
 public:
  // The time of day starts at `start`, the steady reading at 0.
  explicit ManualClock(double start = 1'700'000'000.0) : wall_(start) {}
  ~ManualClock() override = default;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  double now() const override { return wall_.load(); }
  double steady() const override { return steady_.load(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline,
                  const std::function<bool()>& done) const override;

  // The time of day only, as when someone sets the system's clock: no deadline comes nearer.
  void set(double t) { wall_.store(t); }
  // Both readings move on by `seconds`, and every wait whose deadline that reaches wakes. A
  // negative amount sets the time of day back and leaves the steady reading alone.
  void advance(double seconds);
  // Advances to the earliest deadline of the waits under way (see next_deadline); false when
  // no wait began within `timeout_sec`.
  bool advance_to_next_deadline(double timeout_sec = 10.0);

  // For tests that must know a thread has reached its wait before they move the time on: the
  // earliest deadline among the waits under way, waiting in real time up to `timeout_sec` for
  // one to begin; none when none did.
  std::optional<double> next_deadline(double timeout_sec = 10.0) const;
  // How many waits with a deadline are under way.
  std::size_t waits() const;

 private:
  struct Wake {
    double deadline;
    std::function<void()> fire;  // lets its waiter go; run outside mutex_
  };

  // Moves the steady reading to target_from(its value now), the time of day by as much, and
  // lets the waits go whose deadline that reaches.
  void move_on(const std::function<double(double)>& target_from);

  std::atomic<double> wall_;
  std::atomic<double> steady_{0.0};
  mutable std::mutex mutex_;  // taken after a waiter's own mutex, never before it
  mutable std::condition_variable wait_began_;
  mutable std::map<std::uint64_t, Wake> wakes_;
  mutable std::uint64_t next_id_ = 0;
};

// The process-wide system clock, for code that is not handed one.
const WallClock& system_clock();

}  // namespace velarix
