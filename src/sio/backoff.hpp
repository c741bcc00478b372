#pragma once
// When the client makes its next connection attempt, for every attempt the manager makes by
// itself: the retries of a first connection that start() asked for, and the reconnection after
// a loss. A connect() call is not part of it: its one attempt runs at once and its caller
// decides what follows.
#include "sio/client.hpp"

namespace velarix::sio {

class ReconnectPolicy {
 public:
  // The two series of attempts the manager makes without a caller waiting.
  enum class Series { first_connection, after_loss };

  explicit ReconnectPolicy(const ClientOptions& options);

  // Seconds before attempt `attempt` (counting from 1) of a series; `u` is a uniform draw in
  // [0, 1). A first connection tries at once, then again each connect_retry_delay after a
  // failure. After a loss the first attempt waits exactly reconnection_delay, so a server that
  // restarts quickly is found again in a predictable time. Later ones double from it up to
  // reconnection_delay_max, and only the lower half of that is fixed: the upper half is random,
  // so connectors that lost the same server at the same instant spread out instead of coming
  // back in lock-step.
  double delay(Series series, int attempt, double u) const;

  // Whether a series goes on after `attempts_made` failed attempts (0: whether it starts at
  // all). A first connection goes on until it succeeds or is called off: nothing else would
  // ever connect the client. The reconnection after a loss needs `reconnection` and stops after
  // `reconnection_attempts` when that is above 0.
  bool goes_on(Series series, int attempts_made) const;

 private:
  bool reconnection_;
  int reconnection_attempts_;
  double reconnection_delay_;
  double reconnection_delay_max_;
  double connect_retry_delay_;
};

}  // namespace velarix::sio
