#pragma once
// The device commands of the server: the WLED JSON API, Tasmota, any HTTP call and raw DDP.
#include "devices/driver_io.hpp"
#include "util/command_action.hpp"
#include "util/log_sink.hpp"
#include "util/stop_event.hpp"

namespace velarix::devices {

// "wled_state", "wled_get_info", "wled_get_state", "wled_segments", "tasmota_cmnd", "ddp_send"
// and "http", in that order. `cancel`, when set, ends a call in flight at once; the Tasmota
// lines go to `log`. `drivers` (its DDP sender) must outlive the actions.
CommandActions device_actions(DriverIo& drivers, const StopEvent* cancel, LogSink log);

}  // namespace velarix::devices
