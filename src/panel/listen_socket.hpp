#pragma once
// The page's listening sockets take their address for themselves: no other program may bind
// the same port beside them and take some of the page's connections.
#include <cstdint>

namespace velarix::panel {

// Applied to a listening socket before it binds (`socket` is the system's socket handle).
void exclusive_listen_options(std::intptr_t socket);

// How often, in milliseconds, the accepting loop wakes to look whether it should end; 0 where it
// blocks until the stop closes its socket.
int accept_wake_ms();

}  // namespace velarix::panel
