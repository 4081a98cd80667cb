#pragma once

#include "foundation/mt/thread.h"

namespace Torvex::Net {

class TCPServer;

// The accept loop of one TCPServer. The owner starts it after testing the
// server's descriptor, and destroys it before the server: the destructor
// stops the loop (cancelling it only if it does not end in time).
class TCPServerThread : public MT::Thread {
public:
  explicit TCPServerThread(TCPServer& server_) : server(server_) {}
  ~TCPServerThread() override { stop(); }

  void run() override;
  // Tells the server to stop accepting, wakes the loop and joins it.
  void stop();

  TCPServer& server;
};

}  // namespace Torvex::Net
