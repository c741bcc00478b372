#pragma once
// Delay before each automatic reconnection attempt.
#include "sio/client.hpp"

namespace velarix::sio {

// `attempt` counts from 1; `u` is a uniform draw in [0, 1). The first attempt waits exactly the
// configured first delay. Later ones double from it up to the cap, and only the lower half of
// that is fixed: the upper half is random, so connectors that lost the same server at the same
// instant spread out instead of coming back in lock-step.
double reconnect_delay(const ClientOptions& options, int attempt, double u);

}  // namespace velarix::sio
