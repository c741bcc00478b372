/*
 * Looks devices up in the current list by scanning its records in order, where the first match
 * wins. Each lookup takes its own shared pointer to the list, so the scan runs without the lock
 * and a refresh meanwhile cannot change or free the records.
 */
#include "server/device_directory.hpp"

#include "util/json_rules.hpp"

namespace velarix::server {

std::optional<Json> DeviceDirectory::find(const Json& device_id) const {
  DeviceList records = list();
  for (const auto& record : *records) {
    // A record that is not an object has no "id" and so never matches.
    if (record.is_object() && record.contains("id") && record["id"] == device_id) return record;
  }
  return std::nullopt;
}

std::string DeviceDirectory::resolve_url(const Json& device_id) const {
  if (is_empty(device_id)) return "";
  DeviceList records = list();
  for (const auto& record : *records) {
    if (!record.is_object()) continue;
    const Json& id = get_or_null(record, "id");
    // A record with an empty "id" and "deviceId" "a1" is found by "a1", while a filled "id" hides
    // "deviceId".
    const Json& identifier = is_empty(id) ? get_or_null(record, "deviceId") : id;
    if (identifier == device_id) {
      const Json& url = get_or_null(record, "url");
      if (is_empty(url)) return "";
      return url.is_string() ? url.get<std::string>() : text_form(url);
    }
  }
  return "";
}

}  // namespace velarix::server
