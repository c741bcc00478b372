#pragma once
// The device commands of the server: the WLED JSON API, Tasmota, raw DDP and any HTTP call.
// Each reads its command record here, at the edge, and calls the device interface.
#include "devices/device_io.hpp"
#include "util/clock.hpp"
#include "util/command_action.hpp"
#include "util/log_sink.hpp"

namespace velarix::devices {

// "wled_state", "wled_get_info", "wled_get_state", "wled_segments", "tasmota_cmnd", "ddp_send"
// and "http", in that order. The "tasmota ok" lines go to `log`, and so do the "DDP send" lines,
// at most every DDP_LOG_INTERVAL_SEC by `clock`. `io` and `clock` must outlive the actions.
CommandActions device_actions(DeviceIo& io, LogSink log, const WallClock& clock);

}  // namespace velarix::devices
