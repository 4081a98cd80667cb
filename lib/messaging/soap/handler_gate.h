#pragma once

#include "foundation/mt/rwlock.h"

namespace Torvex::SOAP {

// Lets requests through to the handlers of one transport until that
// transport goes. The broker deletes the transports and then the handlers,
// while the URL handlers that reach them stay in the HTTP server until the
// SOAP controller deletes it; the transport closes its gate in between, so a
// late request finds it shut instead of a deleted handler.
//
// Threads: any. `lock` guards `open`: a call through the gate holds it for
// reading for its whole length; close takes it for writing, so it waits for
// calls in progress and no call starts afterwards.
class HandlerGate {
public:
  HandlerGate() = default;
  HandlerGate(const HandlerGate&) = delete;
  HandlerGate& operator=(const HandlerGate&) = delete;

  // Runs call with the gate held open; false, without running it, once the
  // gate is closed.
  template <class F>
  bool pass(F call) {
    MT::RWLock::Reader guard(lock);
    if (!open) return false;
    call();
    return true;
  }

  void close();

private:
  MT::RWLock lock;
  bool open = true;
};

}  // namespace Torvex::SOAP
