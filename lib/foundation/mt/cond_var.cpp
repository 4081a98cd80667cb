/*
 * Wraps a pthread condition variable tied to the monotonic clock at construction; timed waits must
 * therefore build their absolute deadline from that same clock.
 */
#include "foundation/mt/cond_var.h"

#include <cerrno>
#include <ctime>

namespace Torvex::MT {

CondVar::CondVar() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cond, &attr);
  pthread_condattr_destroy(&attr);
}

CondVar::~CondVar() { pthread_cond_destroy(&cond); }

void CondVar::wait(Mutex& mutex) { pthread_cond_wait(&cond, &mutex.native()); }

bool CondVar::wait_for(Mutex& mutex, unsigned long microseconds) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(microseconds / 1000000);
  deadline.tv_nsec += static_cast<long>(microseconds % 1000000) * 1000;
  // Carries into the seconds, as tv_nsec must stay below one billion: 0.7 s plus 500000
  // microseconds gives 1200000000, stored as one second more and 200000000.
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_nsec -= 1000000000;
    ++deadline.tv_sec;
  }
  return pthread_cond_timedwait(&cond, &mutex.native(), &deadline) != ETIMEDOUT;
}

void CondVar::signal() { pthread_cond_signal(&cond); }

void CondVar::broadcast() { pthread_cond_broadcast(&cond); }

}  // namespace Torvex::MT
