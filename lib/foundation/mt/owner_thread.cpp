#include "foundation/mt/owner_thread.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/log/stream.h"

namespace Torvex::MT {

void OwnerThread::broken(const char* operation) {
  // The log first: a daemon's standard error goes nowhere.
  Log::Error() << "Thread contract broken: " << operation << " called off its owner thread" << std::endl;
  std::fprintf(stderr, "Thread contract broken: %s called off its owner thread\n", operation);
  std::abort();
}

}  // namespace Torvex::MT
