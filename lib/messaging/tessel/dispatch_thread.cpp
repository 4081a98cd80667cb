#include "messaging/tessel/dispatch_thread.h"

#include <memory>
#include <string>

#include "messaging/tessel/client_transport.h"
#include "messaging/tessel/multi_client.h"

namespace Torvex::Tessel {

namespace {

// How often a message left in the overflow queue is offered to the pool
// again: a worker may have gone back to the pool just after it found the
// queue empty, and nothing else would wake one for it.
constexpr double QUEUE_RETRY = 0.05;

}  // namespace

void DispatchThread::run() {
  while (client.is_alive()) {
    std::string text;
    ClientTransport::Received got;
    if (client.has_queued())
      got = transport.wait_for(text, QUEUE_RETRY);
    else
      got = transport.wait(text) ? ClientTransport::Received::MESSAGE : ClientTransport::Received::MARKER;
    switch (got) {
      case ClientTransport::Received::MESSAGE: client.dispatch(std::make_unique<Message>(text), log); break;
      case ClientTransport::Received::MARKER:
        if (!client.is_alive()) return;
        log.summary << "Transport restarted - resubscribing" << std::endl;
        client.resubscribe(log);
        break;
      case ClientTransport::Received::NOTHING: client.hand_queued(); break;
    }
  }
}

}  // namespace Torvex::Tessel
