#pragma once

#include "foundation/log/stream.h"
#include "foundation/mt/thread.h"

namespace Torvex::Tessel {

class ClientTransport;
class MultiClient;

// Reads the bus client's transport: completes waiting requests with their
// replies, hands every other message to a worker, and renews the
// subscriptions when the transport has connected again. It never runs a
// subscriber, so a subscriber may wait for replies.
// Threads: started and ended by its client only; its log streams are its own.
class DispatchThread : public MT::Thread {
public:
  DispatchThread(MultiClient& owner, ClientTransport& source) : client(owner), transport(source) {}
  ~DispatchThread() override { cancel(); }

  void run() override;

private:
  MultiClient& client;
  ClientTransport& transport;
  Log::StreamSet log;
};

}  // namespace Torvex::Tessel
