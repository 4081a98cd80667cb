#pragma once

#include "foundation/log/stream.h"
#include "foundation/mt/thread.h"

namespace Torvex::Tube {

class Client;

// Reads frames into its client's receive queue and reconnects the client
// when reading fails. Runs until the client stops.
// Threads: started and ended by its client only; its log streams are its own.
class ClientReceiveThread : public MT::Thread {
public:
  explicit ClientReceiveThread(Client& owner) : client(owner) {}
  ~ClientReceiveThread() override { cancel(); }

  void run() override;

private:
  Client& client;
  Log::StreamSet log;
};

}  // namespace Torvex::Tube
