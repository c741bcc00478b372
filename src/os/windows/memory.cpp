#include "os/memory.hpp"

namespace velarix::os {

// The Windows heap returns freed regions to the system itself.
void release_free_memory() {}

std::tm local_time(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace velarix::os
