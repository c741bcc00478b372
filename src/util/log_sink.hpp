#pragma once
// Where a subsystem's log lines go: one plain line per call, from any thread, never blocking.
#include <functional>
#include <string>

namespace velarix {

using LogSink = std::function<void(std::string line)>;

}  // namespace velarix
