#include "foundation/mt/pool_thread.h"

namespace Torvex::MT {

PoolThread::PoolThread(IPoolReplacer& replacer_) : replacer(replacer_) {
  self_ptr = this;
  spawn(entry, &self_ptr);
}

PoolThread::~PoolThread() {
  // The loop uses `kicked` and `dying`: stop it before they go.
  cancel();
}

void* PoolThread::entry(void* arg) {
  PoolThread* thread = *static_cast<PoolThread**>(arg);
  thread->loop();
  thread->finished();
  return nullptr;
}

void PoolThread::loop() {
  for (;;) {
    kicked.wait();
    if (dying) return;
    run();
    if (dying) return;
    kicked.clear();
    // A die() between the check above and the clear would have its kick
    // erased; dying is set before that kick, so test it again.
    if (dying) return;
    replacer.replace(this);
  }
}

void PoolThread::die(bool wait) {
  if (!is_running() || !is_active()) return;
  dying = true;
  kick();
  if (wait) join();
}

}  // namespace Torvex::MT
