/*
 * Answers segment lookups with a single state read, for implementations that do not override it.
 */
#include "devices/device_io.hpp"

namespace velarix::devices {

std::vector<SegmentLookup> DeviceIo::wled_segment_bounds(const DeviceAddress& device,
                                                         std::span<const std::int64_t> ids) {
  return lookup_segments(wled_state(device), ids);
}

}  // namespace velarix::devices
