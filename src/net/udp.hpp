#pragma once
// UDP datagrams towards devices: IPv4 only, one datagram per call, names resolved through a
// cache. The cache is portable; resolving, parsing an address and sending are the platform's.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace velarix::net {

// How long a resolved device name is reused: frames go out up to twenty times a second per
// segment, and a name lookup per datagram would cost more than the send.
inline constexpr double HOST_CACHE_SEC = 5.0;
// How long a failed lookup is remembered: a name that does not resolve would otherwise hold the
// sending thread for the resolver's whole time-out on every frame.
inline constexpr double HOST_FAILURE_SEC = 1.0;

// IPv4 addresses of device names, kept for a while after a successful lookup. An address
// literal is parsed, never looked up; a failed lookup is remembered only briefly, so a device
// that appears later is found within a second. Safe from any thread; a slow lookup blocks no
// other host.
class HostCache {
 public:
  // Returns the address in network byte order; throws with the lookup's error text.
  using Resolver = std::function<std::uint32_t(const std::string& host)>;
  explicit HostCache(Resolver resolver, double ttl_sec = HOST_CACHE_SEC,
                     double failure_ttl_sec = HOST_FAILURE_SEC);

  // `now_sec` is a monotonic time in seconds.
  std::uint32_t lookup(const std::string& host, double now_sec);

 private:
  struct Entry {
    std::uint32_t address;
    double expires;
    std::string error;  // not empty: the lookup failed with this text
  };
  Resolver resolver_;
  double ttl_sec_;
  double failure_ttl_sec_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The system resolver, IPv4 only.
std::uint32_t resolve_ipv4(const std::string& host);

// An IPv4 address literal ("192.168.1.20") in network byte order; none for anything else.
std::optional<std::uint32_t> parse_ipv4_literal(const std::string& host);

// One datagram to address:port (address in network byte order) from the calling thread's own
// socket, without waiting for room in the send buffer. Throws with a short text when it cannot
// be sent.
void send_datagram(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> packet);

}  // namespace velarix::net
