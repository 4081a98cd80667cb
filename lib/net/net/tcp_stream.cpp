/*
 * Ties a heap-allocated stream buffer to an iostream, which owns and deletes it.
 */
#include "net/net/tcp_stream.h"

namespace Torvex::Net {

TCPStream::TCPStream(TCPSocket& socket, int in_buffer_size, int out_buffer_size)
    : std::iostream(nullptr), buffer(new TCPStreamBuf(socket, in_buffer_size, out_buffer_size)) {
  // Also clears the badbit set by constructing on a null buffer.
  rdbuf(buffer);
}

TCPStream::~TCPStream() { delete buffer; }

}  // namespace Torvex::Net
