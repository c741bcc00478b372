#pragma once
// The connector's device list: one complete list, replaced as a whole by the refresh and read
// by every command without a lock (each reader keeps the list it took).
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace velarix::server {

using DeviceList = std::shared_ptr<const Json>;

class DeviceDirectory {
 public:
  DeviceList list() const { return list_.load(); }
  void set(Json list) { list_.store(std::make_shared<const Json>(std::move(list))); }

  // The first record whose "id" equals `device_id` exactly (the number 5 is not the text "5").
  std::optional<Json> find(const Json& device_id) const;
  // The "url" of the first record whose "id" (or, when that is empty, "deviceId") equals
  // `device_id`; "" when the identifier is empty, no record matches or its url is empty.
  std::string resolve_url(const Json& device_id) const;

 private:
  std::atomic<DeviceList> list_{std::make_shared<const Json>(Json::array())};
};

}  // namespace velarix::server
