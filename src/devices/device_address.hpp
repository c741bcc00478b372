#pragma once
// Where a device is reached: the base URL every HTTP call starts from and the host DDP frames go
// to. Addresses are made here only, from a device record and a command or from a stored URL,
// so the dispatcher's queue, the actions, the engines and the render loop agree on them.
#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"

namespace velarix::devices {

class DeviceAddress {
 public:
  // The URL completed to a base: with a scheme and without a trailing "/".
  const std::string& base_url() const { return base_url_; }
  // The base URL's host (host_of_url); empty when it has none, which no frame can be sent to.
  const std::string& host() const { return host_; }

  bool operator==(const DeviceAddress&) const = default;

 private:
  friend DeviceAddress device_address(std::string_view url);
  DeviceAddress(std::string base_url, std::string host) : base_url_(std::move(base_url)), host_(std::move(host)) {}

  std::string base_url_;
  std::string host_;
};

// The address of a stored device URL: trailing "/" removed, then "http://" put in front unless
// it begins with "http://" or "https://" exactly. Fails with "url vacia" when nothing is left.
DeviceAddress device_address(std::string_view url);

// The address of the device a command names: the device record's "url" when there is a device
// and it is not empty, else the command's "url" when not empty, completed as above. Fails with
// "url vacia" when there is none, and with "url inválida" when the chosen value is not a text.
// The choice is made on emptiness alone, so a device whose "url" is "/" ends up with nothing
// rather than falling back to the command's.
DeviceAddress device_address(const Json* device, const Json& command);

// The host of a URL as a standard URL split finds it: only after "//" (so a text without a
// scheme and "//" has none), without user information, port or the brackets of an address,
// in lower case. Empty when there is none.
std::string host_of_url(std::string_view url);

}  // namespace velarix::devices
