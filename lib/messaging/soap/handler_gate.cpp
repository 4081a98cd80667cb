/*
 * Closing is one-way: nothing here sets open back to true.
 */
#include "messaging/soap/handler_gate.h"

namespace Torvex::SOAP {

void HandlerGate::close() {
  MT::RWLock::Writer guard(lock);
  open = false;
}

}  // namespace Torvex::SOAP
