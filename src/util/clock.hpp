#pragma once
// Wall-clock time is injected so schedulers, rate limits and time stamps can be tested at
// exact instants without sleeping.
#include <atomic>
#include <cstdint>

namespace velarix {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // Seconds since the Unix epoch, with sub-second resolution.
  virtual double now() const = 0;
  // Milliseconds since the Unix epoch, truncated toward zero (the "ts" of records).
  std::int64_t now_ms() const;
};

class SystemClock final : public WallClock {
 public:
  double now() const override;
};

// A clock that only moves when told to.
class ManualClock final : public WallClock {
 public:
  explicit ManualClock(double start = 1'700'000'000.0) : t_(start) {}
  double now() const override { return t_.load(); }
  void set(double t) { t_.store(t); }
  void advance(double seconds) { t_.store(t_.load() + seconds); }

 private:
  std::atomic<double> t_;
};

// The process-wide system clock, for code that is not handed one.
const WallClock& system_clock();

}  // namespace velarix
