#pragma once
// What the C library and the system keep for the process, given back and read the way each
// system does it.
#include <ctime>

namespace velarix::os {

// Hands memory the allocator holds free back to the system. glibc keeps the pages a burst of
// commands freed for later use (some 7 MB after 20,000 commands) until it is asked; elsewhere
// there is nothing to ask for.
void release_free_memory();

// `t` as this machine's local calendar time (its time zone and summer time), thread-safe.
std::tm local_time(std::time_t t);

}  // namespace velarix::os
