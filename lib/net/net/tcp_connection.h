#pragma once

#include <cstddef>
#include <memory>

#include "foundation/log/tally.h"
#include "net/net/end_point.h"
#include "net/net/tcp_socket.h"
#include "net/net/tcp_stream.h"

namespace Torvex::Net {

// One client connection of a server that parks its connections between
// requests (TCPServer::parks_connections): the socket, the buffered stream
// over it, what the front end keeps for the connection and the tally of its
// error lines, so that it can wait for its next request without a thread.
//
// Thread contract: owned by one thread at a time: the server's reception
// thread while it waits, the worker that serves it otherwise; they hand it
// over through the reception's queues. The timing fields are the
// reception's and change only while it holds the connection.
class TCPConnection {
public:
  // What a front end keeps for one connection; made in TCPServer::opened.
  struct State {
    virtual ~State() = default;
  };

  TCPConnection(int descriptor, EndPoint peer, double now) : fd(descriptor), client(peer), last_activity(now) {}
  // Closes the descriptor when no socket has taken it over.
  ~TCPConnection();
  TCPConnection(const TCPConnection&) = delete;
  TCPConnection& operator=(const TCPConnection&) = delete;

  // Makes the socket's buffered stream; the socket owns fd from now on.
  void attach(std::unique_ptr<TCPSocket> made);

  const int fd;
  const EndPoint client;
  std::unique_ptr<TCPSocket> socket;  // null until a worker makes it
  std::unique_ptr<TCPStream> stream;  // over socket, 1024-byte buffers
  std::unique_ptr<State> state;
  Log::Tally tally;

  // Monotonic seconds: the last bytes seen while parked, and the first
  // bytes of the request that has not arrived whole (0: none yet), or the
  // end of its head once a body is awaited.
  double last_activity;
  double head_started = 0;
  // Bytes the request that has begun takes, once its head has told (0:
  // not yet), counted from its first unread byte.
  std::size_t request_bytes = 0;
  // Handed to a worker only to be closed (a deadline passed, or evicted).
  bool expired = false;
  // Its front end holds its requests (Reception::hold): the reception's
  // copy.
  bool held = false;
  // The receive low-water mark the reception set, so that poll wakes only
  // once more than what has been looked at has arrived.
  int low_water = 1;
  // Woken short of that mark while its head is still coming: its input is
  // left alone until then (monotonic seconds; 0 while watched).
  double look_again = 0;
};

}  // namespace Torvex::Net
