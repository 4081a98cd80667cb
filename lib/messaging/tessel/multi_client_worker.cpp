/*
 * Stores the client and message before waking the thread, whose run then moves the message out and
 * keeps none behind.
 */
#include "messaging/tessel/multi_client_worker.h"

#include "messaging/tessel/multi_client.h"

namespace Torvex::Tessel {

void MultiClientWorker::assign(MultiClient& owner, std::unique_ptr<Message> job) {
  client = &owner;
  message = std::move(job);
  kick();
}

void MultiClientWorker::run() {
  if (client && message) client->process(std::move(message));
}

}  // namespace Torvex::Tessel
