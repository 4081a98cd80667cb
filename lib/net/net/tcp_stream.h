#pragma once

#include <iostream>

#include "net/net/tcp_socket.h"
#include "net/net/tcp_stream_buf.h"

namespace Torvex::Net {

// An iostream over one TCP socket; lives no longer than the socket. Flush
// after each response: destruction drops unflushed output.
class TCPStream : public std::iostream {
public:
  TCPStream(TCPSocket& socket, int in_buffer_size, int out_buffer_size);
  ~TCPStream() override;

  // Bytes read from the socket that the stream has not handed out yet.
  std::string_view unread() const { return buffer->unread(); }

private:
  TCPStreamBuf* buffer;
};

}  // namespace Torvex::Net
