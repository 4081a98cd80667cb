#pragma once

#include <sys/socket.h>

namespace TestSupport {

// A port on 127.0.0.1 that nothing used a moment ago (for SOCK_STREAM or
// SOCK_DGRAM), for configurations that need a fixed number; -1 when none
// could be had.
int free_port(int socket_type = SOCK_STREAM);

}  // namespace TestSupport
