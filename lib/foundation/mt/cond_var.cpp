#include "foundation/mt/cond_var.h"

namespace Torvex::MT {

CondVar::CondVar() { pthread_cond_init(&cond, nullptr); }

CondVar::~CondVar() { pthread_cond_destroy(&cond); }

void CondVar::wait(Mutex& mutex) { pthread_cond_wait(&cond, &mutex.native()); }

void CondVar::signal() { pthread_cond_signal(&cond); }

void CondVar::broadcast() { pthread_cond_broadcast(&cond); }

}  // namespace Torvex::MT
