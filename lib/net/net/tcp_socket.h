#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "net/net/socket.h"

namespace Torvex::Net {

// A stream socket. Every read and write below goes through the virtual
// cread/cwrite, so a TLS socket that overrides those two serves unchanged.
// Threads: as Socket (one owner; others may only shutdown()).
class TCPSocket : public Socket {
public:
  TCPSocket();  // a new AF_INET stream socket; fd -1 when that fails
  explicit TCPSocket(int fd_) : Socket(fd_) {}

  // A read waits no longer than the deadline, if one is set; past it, it
  // fails with ETIMEDOUT.
  virtual ssize_t cread(void* buf, size_t count);
  virtual ssize_t cwrite(const void* buf, size_t count);
  // Bytes read from the connection but not yet handed out (a TLS session's
  // decrypted data); 0 for a plain socket.
  virtual size_t buffered() const { return 0; }

  // Ends our side of the connection and reads off what the peer still
  // sends (at most `limit` bytes, for at most `seconds` a read), so that
  // closing with request bytes unread does not reset the connection and
  // cost the peer the answer just written.
  void finish(int seconds = 2, size_t limit = 1 << 20);

  // Reads from now on must complete within `seconds` of this call (0 or
  // less: no deadline), whatever the peer sends meanwhile: a client that
  // trickles bytes cannot stretch a request for ever. Owner thread only.
  void set_deadline(int seconds);
  void clear_deadline() { deadline = {}; }

  // Writes all of buf or throws SocketError with the errno of the call that
  // failed (EPIPE when the connection accepts no more bytes).
  void write(const void* buf, size_t count);
  void write(const std::string& s) { write(s.data(), s.size()); }
  void write(const char* s);
  TCPSocket& operator<<(const std::string& s) {
    write(s);
    return *this;
  }
  void write_nbo_int(uint32_t n);
  // One write of as much of buf as the connection has room for, without
  // waiting: the bytes it took, 0 when it had no room. Fails as write does.
  // A plain connection's only: it bypasses cwrite.
  size_t write_some(const void* buf, size_t count);
  // Waits at most `milliseconds` for room to write, or for the connection
  // to fail; whether either came. The kernel wakes writers only once a good
  // part of a full send buffer is free, so a short wait is the way to see a
  // slow peer take bytes.
  bool wait_for_room(int milliseconds);
  // Bytes written that the peer has not acknowledged yet, still known after
  // the connection failed; -1 when the system cannot tell.
  long unacknowledged() const;
  // Whether the connection ended in a reset (or was given up on by the
  // system) rather than being closed in order by the peer; asked while our
  // side is open.
  bool was_reset() const;

  // One read; 0 means the peer closed; negative results throw.
  ssize_t read(void* buf, size_t count);
  // false as soon as the peer closes before count bytes arrived.
  bool read_exact(void* buf, size_t count);
  bool read_nbo_int(uint32_t& n);
  uint32_t read_nbo_int();  // end of stream throws SocketError(0)
  // Appends exactly count bytes; false at end of stream (what came stays).
  bool read(std::string& s, size_t count);
  // Appends one read of up to 1024 bytes; false at end of stream.
  bool read(std::string& s);
  bool read_new(std::string& s);
  // Appends everything up to the end of the stream; always false.
  bool read_all(std::string& s);

protected:
  // Waits until the descriptor is readable; false (errno ETIMEDOUT) when
  // the deadline passes first. True at once without a deadline.
  bool wait_for_deadline();

private:
  std::chrono::steady_clock::time_point deadline{};  // epoch: none
};

}  // namespace Torvex::Net
