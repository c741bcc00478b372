#pragma once
// Device URLs: the base URL every device action starts from, and the host name DDP sends to.
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velarix::devices {

// HTTP time-out of every call towards a device.
inline constexpr double DEVICE_TIMEOUT_SEC = 3;

// The device record's "url" when there is a device and it is not empty, else the command's
// "url" when not empty; trailing "/" removed; "http://" put in front unless it begins with
// "http://" or "https://" exactly. Fails with "url vacia" when nothing is left, and with
// "url invalida" when the chosen value is not a text.
std::string _resolve_url(const Json* device, const Json& command);

// The host of a URL as a standard URL split finds it: only after "//" (so a text without a
// scheme and "//" has none), without user information, port or the brackets of an address,
// in lower case. Empty when there is none.
std::string host_of_url(std::string_view url);

// The host that DDP datagrams for a stored device URL go to: the URL is completed as every
// request completes it ("http://" added when missing, trailing "/" removed), so a URL stored
// without a scheme draws as well as it reads.
std::string ddp_host(const std::string& device_url);

}  // namespace velarix::devices
