#pragma once

#include "foundation/mt/thread.h"

namespace Torvex::Net {

class TCPServer;

// The accept loop of one TCPServer. The owner starts it after testing the
// server's descriptor, and destroys it (cancel and join) before the server.
class TCPServerThread : public MT::Thread {
public:
  explicit TCPServerThread(TCPServer& server) : server(server) {}
  ~TCPServerThread() override { cancel(); }

  void run() override;

  TCPServer& server;
};

}  // namespace Torvex::Net
