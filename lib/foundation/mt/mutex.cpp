/*
 * Forwards to a pthread mutex with default attributes; try_lock reports any failure as false.
 */
#include "foundation/mt/mutex.h"

namespace Torvex::MT {

Mutex::Mutex() { pthread_mutex_init(&mutex, nullptr); }

Mutex::~Mutex() { pthread_mutex_destroy(&mutex); }

void Mutex::lock() { pthread_mutex_lock(&mutex); }

bool Mutex::try_lock() { return pthread_mutex_trylock(&mutex) == 0; }

void Mutex::unlock() { pthread_mutex_unlock(&mutex); }

}  // namespace Torvex::MT
