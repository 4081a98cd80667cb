#pragma once

#include <streambuf>
#include <string_view>

#include "net/net/tcp_socket.h"

namespace Torvex::Net {

// Buffered stream access to one TCP socket through its virtual cread and
// cwrite (so TLS sockets decrypt and encrypt here). A read returns what one
// cread delivers; output is written when out_size - 1 bytes are pending or
// on flush. Pending output is dropped on destruction. Cannot seek.
// Threads: the one thread that serves the connection.
class TCPStreamBuf : public std::streambuf {
public:
  TCPStreamBuf(TCPSocket& socket, int in_size, int out_size);
  ~TCPStreamBuf() override;
  TCPStreamBuf(const TCPStreamBuf&) = delete;
  TCPStreamBuf& operator=(const TCPStreamBuf&) = delete;

  // Bytes read from the socket that the stream has not handed out yet.
  std::string_view unread() const { return {gptr(), static_cast<size_t>(egptr() - gptr())}; }

protected:
  int sync() override;
  std::streamsize showmanyc() override;
  int_type underflow() override;
  int_type uflow() override;
  int_type pbackfail(int_type c) override;
  int_type overflow(int_type c) override;

private:
  TCPSocket& socket;
  int in_size;
  char* in_buf;
  int out_size;
  char* out_buf;
};

}  // namespace Torvex::Net
