#pragma once

#include "foundation/log/stream.h"
#include "foundation/mt/thread.h"

namespace Torvex::Tube {

class Client;

// Writes the frames of its client's send queue, in order, while the
// connection is up; holds the frame in hand while it is down. Runs until the
// client stops.
// Threads: started and ended by its client only; its log streams are its own.
class ClientSendThread : public MT::Thread {
public:
  explicit ClientSendThread(Client& owner) : client(owner) {}
  ~ClientSendThread() override { cancel(); }

  void run() override;

private:
  Client& client;
  Log::StreamSet log;
};

}  // namespace Torvex::Tube
