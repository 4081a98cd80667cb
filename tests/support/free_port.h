#pragma once

#include <sys/socket.h>

namespace TestSupport {

// A port on 127.0.0.1 for a server that a test starts by configuration
// (for SOCK_STREAM or SOCK_DGRAM), kept for this process until it ends; -1
// when none could be had. It lies below the system's range of ephemeral
// ports, so that no outgoing connection and no bind to port 0 (made by any
// process of a busy machine) takes it before the server binds it, and it
// is claimed with a lock file that every test process of the machine
// respects.
int free_port(int socket_type = SOCK_STREAM);

}  // namespace TestSupport
