/*
 * Repeats the client's send step, adding no pause between steps.
 */
#include "messaging/tube/client_send_thread.h"

#include "messaging/tube/client.h"

namespace Torvex::Tube {

void ClientSendThread::run() {
  while (client.is_alive()) client.send_frame(log);
}

}  // namespace Torvex::Tube
