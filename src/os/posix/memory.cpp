/*
 * Gives free heap pages back through glibc's malloc_trim, and converts times with the reentrant
 * localtime_r.
 */
#include "os/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velarix::os {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace velarix::os
