#include "foundation/mt/thread.h"

#include <sched.h>

namespace Torvex::MT {

void* _thread_start(void* arg) {
  Thread* thread = *static_cast<Thread**>(arg);
  thread->run();
  thread->finished();
  return nullptr;
}

Thread::~Thread() { cancel(); }

bool Thread::start() {
  // One object runs one thread: a second start would lose the first handle.
  if (running) return false;
  self = this;
  return spawn(_thread_start, &self);
}

bool Thread::spawn(void* (*entry)(void*), void* arg) {
  // Set before creation: a short body may finish before pthread_create returns.
  active = true;
  if (pthread_create(&handle, nullptr, entry, arg) != 0) {
    active = false;
    return false;
  }
  running = true;
  return true;
}

void Thread::cancel() {
  if (!running) return;
  if (active) {
    pthread_cancel(handle);
    active = false;
  }
  join();
}

bool Thread::finish(double seconds) {
  if (!running || joined) return true;
  const double micros = seconds > 0 ? seconds * 1e6 : 0.0;
  if (!ended.wait_for(true, static_cast<unsigned long>(micros))) {
    cancel();
    return false;
  }
  join();
  return true;
}

void Thread::join() {
  if (joined) return;
  pthread_join(handle, nullptr);
  joined = true;
}

bool Thread::set_priority(int priority, bool realtime) {
  if (!running) return false;
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(handle, realtime ? SCHED_RR : SCHED_OTHER, &param) == 0;
}

}  // namespace Torvex::MT

#if defined(__SANITIZE_ADDRESS__)
// Built with the address sanitizer: a cancelled thread unwinds the frames
// below its cancellation point without the sanitizer's no-return hook, so
// their red zones stay marked. The hook runs at the first frame with a
// clean-up, and before it clears the stack it hands a local of its own to
// the sigaltstack interceptor, which finds it in those red zones; the
// runtime (that of GCC 12) then stops the process on a failed check while
// it describes that "error". Nothing of the system calls sigaltstack, so
// that interceptor's reports are suppressed.
extern "C" const char* __asan_default_suppressions() { return "interceptor_name:sigaltstack\n"; }
#endif
