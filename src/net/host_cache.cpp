/*
 * Turns host names into IPv4 addresses and remembers failures as well as successes, each with its
 * own lifetime; a remembered failure is thrown again without a new lookup. Address literals bypass
 * the map.
 */
#include <stdexcept>

#include "net/udp.hpp"

namespace velarix::net {

namespace {

constexpr std::size_t HOST_CACHE_PRUNE_AT = 256;

}  // namespace

HostCache::HostCache(Resolver resolver, double ttl_sec, double failure_ttl_sec)
    : resolver_(std::move(resolver)), ttl_sec_(ttl_sec), failure_ttl_sec_(failure_ttl_sec) {}

std::uint32_t HostCache::lookup(const std::string& host, double now_sec) {
  if (auto literal = parse_ipv4_literal(host)) return *literal;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(host);
    if (it != entries_.end() && now_sec < it->second.expires) {
      if (!it->second.error.empty()) throw std::runtime_error(it->second.error);
      return it->second.address;
    }
  }
  Entry entry{};
  try {
    // Runs outside the lock, so a slow name does not hold up others; two threads may resolve one
    // name at once, and the later result stays.
    entry = Entry{resolver_(host), now_sec + ttl_sec_, {}};
  } catch (const std::exception& e) {
    entry = Entry{0, now_sec + failure_ttl_sec_, e.what()};
    // An empty error marks success, so a failure needs some text.
    if (entry.error.empty()) entry.error = "no se pudo resolver " + host;
  }
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= HOST_CACHE_PRUNE_AT) std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now_sec; });
    entries_[host] = entry;
  }
  if (!entry.error.empty()) throw std::runtime_error(entry.error);
  return entry.address;
}

}  // namespace velarix::net
