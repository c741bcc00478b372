#include <sys/socket.h>

#include "panel/listen_socket.hpp"

namespace velarix::panel {

// SO_REUSEADDR only lets a restart bind past connections in TIME_WAIT; SO_REUSEPORT (which the
// HTTP library would set) would let a second copy, or any program of this user, listen on the
// same port and receive a share of the page's connections.
void exclusive_listen_options(std::intptr_t socket) {
  int yes = 1;
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// accept() ends at once when the stop shuts the listening socket down.
int accept_wake_ms() { return 0; }

}  // namespace velarix::panel
