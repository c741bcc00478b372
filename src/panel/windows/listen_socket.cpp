#include <winsock2.h>

#include "panel/listen_socket.hpp"

namespace velarix::panel {

// On Windows SO_REUSEADDR would let another socket bind the same port and take the page's
// connections; SO_EXCLUSIVEADDRUSE refuses every other bind to it.
void exclusive_listen_options(std::intptr_t socket) {
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

// The HTTP library's accepting loop waits in select() here, 10 ms at a time unless told: a
// hundred wake-ups a second with nobody looking. A few are enough to notice the stop in time.
int accept_wake_ms() { return 200; }

}  // namespace velarix::panel
