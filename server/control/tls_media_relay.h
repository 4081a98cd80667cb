#pragma once

#include <memory>

#include "control/connection_waiter.h"
#include "net/net/tcp_socket.h"

namespace Halvern::Streamer {

// Carries a stream's bytes into a TLS connection. Outputs write to plain
// descriptors, so the stream is given one end of a local socket pair; the
// connection's worker reads the other end and writes what it reads through
// the TLS session. Media on a TLS connection therefore never leave in the
// clear.
//
// Thread contract: made, run and destroyed by the worker of its connection;
// the stream's output writes to stream_fd() (its own duplicate of it) from
// its stream thread; a waiter's finish() raises wake_fd() from any thread.
class TLSMediaRelay {
public:
  TLSMediaRelay();
  ~TLSMediaRelay();
  TLSMediaRelay(const TLSMediaRelay&) = delete;
  TLSMediaRelay& operator=(const TLSMediaRelay&) = delete;

  // false when the descriptors could not be made (logged).
  bool valid() const { return stream_end != -1 && relay_end != -1 && wake != -1; }
  // What the stream writes to.
  int stream_fd() const { return stream_end; }
  // What a ConnectionWaiter raises when it finishes.
  int wake_fd() const { return wake; }

  // Passes the stream's bytes on to the connection, which sends them
  // without Nagle's delay, until the waiter finishes, then what the stream
  // wrote up to then. When the connection fails, the pair is shut so that
  // the stream's next write fails too.
  void run(Torvex::Net::TCPSocket& connection, ConnectionWaiter& waiter);

private:
  // One read of what waits in the pair, written on; false when nothing was
  // there (or the pair is shut).
  bool pass(Torvex::Net::TCPSocket& connection);

  int stream_end = -1;
  int relay_end = -1;
  int wake = -1;
  bool broken = false;  // the connection failed; the pair is shut
  std::unique_ptr<char[]> buffer;
};

}  // namespace Halvern::Streamer
