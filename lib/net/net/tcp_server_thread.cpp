#include "net/net/tcp_server_thread.h"

#include "net/net/tcp_server.h"

namespace Torvex::Net {

namespace {

// Seconds the accept loop has to end once woken; it wakes at once or
// within its 10 ms pause.
constexpr double STOP_GRACE = 5.0;

}  // namespace

void TCPServerThread::run() { server.accept_loop(); }

void TCPServerThread::stop() {
  if (!is_running()) return;
  server.stop_accepting();
  finish(STOP_GRACE);
}

}  // namespace Torvex::Net
