/*
 * Runs the client's receive step back to back, pausing only after one returns false.
 */
#include "messaging/tube/client_receive_thread.h"

#include "messaging/tube/client.h"

namespace Torvex::Tube {

void ClientReceiveThread::run() {
  while (client.is_alive()) {
    while (client.receive_frame(log)) {
    }
    // A stopped client is no socket failure, so nothing is logged.
    if (!client.is_alive()) break;
    log.error << client.name << " (recv): Socket failed, can't restart" << std::endl;
    log.error << client.name << " (recv): Sleeping for " << client.settings.retry_delay << " seconds" << std::endl;
    client.pause(client.settings.retry_delay);
  }
}

}  // namespace Torvex::Tube
