#include "net/net/tcp_server_thread.h"

#include "net/net/tcp_server.h"

namespace Torvex::Net {

void TCPServerThread::run() { server.accept_loop(); }

}  // namespace Torvex::Net
