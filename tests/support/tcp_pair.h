#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "net/net/end_point.h"
#include "support/free_port.h"

namespace TestSupport {

// Two connected stream descriptors over 127.0.0.1 (a real TCP connection,
// so socket options such as send buffers behave as on the network).
// Either side may be released to a socket object that then owns it.
struct TCPPair {
  int client = -1;
  int server = -1;

  TCPPair();
  ~TCPPair();
  TCPPair(const TCPPair&) = delete;
  TCPPair& operator=(const TCPPair&) = delete;

  int release_client();
  int release_server();
};

// A listening socket on 127.0.0.1 and a port the kernel picked; closed on
// destruction. Connections queue in its backlog and are never accepted.
struct Listener {
  int fd = -1;
  Torvex::Net::EndPoint address;

  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// Reads a stream descriptor until n bytes came, the peer closed, or nothing
// arrived for `idle_seconds`; what came. A reader that must get all of a
// transfer through small socket buffers gives it more: on a loaded machine
// a closed window can hold the sender up for longer than a second.
std::string receive_bytes(int fd, std::size_t n, double idle_seconds = 1);

}  // namespace TestSupport
