/*
 * Moves the calling thread to the lowest round-robin real-time priority while the object lives, if
 * the system permits it.
 */
#include "support/real_time.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace TestSupport {
namespace {

void normal() {
  const sched_param none{0};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &none);
}

}  // namespace

RealTimeChildren::RealTimeChildren() {
  const sched_param lowest{sched_get_priority_min(SCHED_RR)};
  raised = pthread_setschedparam(pthread_self(), SCHED_RR, &lowest) == 0;
}

RealTimeChildren::~RealTimeChildren() {
  if (raised) normal();
}

void RealTimeChildren::leave() const {
  normal();
  // Where the raise was refused, nice 19 still puts the calling thread behind those at the default
  // level.
  if (!raised) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
}

}  // namespace TestSupport
