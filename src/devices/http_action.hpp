#pragma once
// The `http` action: any HTTP call the server describes, made on its behalf.
#include "util/json.hpp"

namespace velarix {
class StopEvent;
}

namespace velarix::devices {

inline constexpr double HTTP_ACTION_TIMEOUT_SEC = 5;

// "url" as received (only http and https), "method" (GET when absent), "json" as the body when
// present and not null. The reply's JSON, or {"status": <code>} when the body is not JSON.
Json send_http(const Json& command, const StopEvent* cancel);

}  // namespace velarix::devices
