#pragma once

#include <memory>

#include "foundation/mt/pool_thread.h"
#include "messaging/tessel/message.h"

namespace Torvex::Tessel {

class MultiClient;

// A pool thread of the bus client: delivers one message to the subscribers,
// then whatever waits in the client's overflow queue.
// Threads: assign on the client's dispatch thread, with the worker taken
// out of the pool; run on the worker itself.
class MultiClientWorker : public MT::PoolThread {
public:
  explicit MultiClientWorker(MT::IPoolReplacer& pool) : MT::PoolThread(pool) {}
  // The job uses the members: the thread ends before they go.
  ~MultiClientWorker() override { cancel(); }

  // Gives the worker its job and wakes it.
  void assign(MultiClient& owner, std::unique_ptr<Message> job);
  void run() override;

private:
  MultiClient* client = nullptr;
  std::unique_ptr<Message> message;
};

}  // namespace Torvex::Tessel
