#pragma once
// The connector's device list: one complete list, replaced as a whole by the refresh; every
// reader keeps the list it took, however long it uses it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace velarix::server {

using DeviceList = std::shared_ptr<const Json>;

class DeviceDirectory {
 public:
  DeviceList list() const {
    std::lock_guard lock(mutex_);
    return list_;
  }
  void set(Json list) {
    auto next = std::make_shared<const Json>(std::move(list));
    std::lock_guard lock(mutex_);
    list_.swap(next);
  }

  // The first record whose "id" equals `device_id` exactly (the number 5 is not the text "5").
  std::optional<Json> find(const Json& device_id) const;
  // The "url" of the first record whose "id" (or, when that is empty, "deviceId") equals
  // `device_id`; "" when the identifier is empty, no record matches or its url is empty.
  std::string resolve_url(const Json& device_id) const;

 private:
  // A plain mutex, not std::atomic<shared_ptr>: the lock is held only to copy a pointer, and
  // GCC 12's atomic shared_ptr is flagged by ThreadSanitizer.
  mutable std::mutex mutex_;
  DeviceList list_ = std::make_shared<const Json>(Json::array());
};

}  // namespace velarix::server
